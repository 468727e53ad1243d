/*
 * Supplies the stylesheet text for the control page as one constant string, with no file to read
 * and no work at run time. Colours are custom properties on :root, and the dark colour scheme
 * redefines just those, so the rules below take var(...) and need no dark variants. The class and
 * id selectors have to match the page's markup and whatever script toggles classes such as hidden,
 * error or ready; a name changed on one side alone simply stops matching, with no build error.
 */
#include "control_page/page_assets.h"

namespace qm::control_page {

// The view points into a string literal, which has static storage, so it stays valid for the whole
// run and callers need neither copy nor free it. The text starts directly at ":root" and ends with
// a line feed.
std::string_view style() {
    // The CSS delimiter lets the sheet hold quotes and parentheses unescaped; the literal ends at
    // the first parenthesis, CSS, quote sequence. The root font size makes 1rem 15px, so two
    // columns in main need 2 * 34rem plus a 1rem gap and 2rem of padding, 71rem or 1065px;
    // min(100%, ...) keeps a column from overflowing a narrower window. The !important on .hidden
    // is needed because selectors such as ".facts div" are more specific and would otherwise keep
    // their display: flex.
    return R"CSS(:root {
  color-scheme: light dark;
  --bg: #f6f7f9; --panel: #ffffff; --text: #1b1f24; --muted: #57606a; --line: #d0d7de;
  --accent: #0b63c5; --accent-text: #ffffff; --error: #b42318; --ok: #1a7f37;
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif;
}
@media (prefers-color-scheme: dark) {
  :root { --bg: #0f1216; --panel: #171b21; --text: #e6edf3; --muted: #9aa7b4; --line: #30363d;
          --accent: #4c9aff; --accent-text: #0b0f14; --error: #ff7b72; --ok: #56d364; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); }
.top { position: sticky; top: 0; z-index: 1; background: var(--panel); border-bottom: 1px solid var(--line);
       padding: .6rem 1rem; display: flex; flex-wrap: wrap; gap: .4rem 1.2rem; align-items: center; }
h1 { font-size: 1.2rem; margin: 0; }
h2 { font-size: 1.05rem; margin: 0 0 .6rem; }
h3 { font-size: .95rem; margin: .6rem 0 .4rem; }
.state { display: flex; gap: .5rem; align-items: center; min-width: 0; flex: 1 1 20rem; }
#state-message { overflow-wrap: anywhere; }
.badge { border-radius: 1rem; padding: .1rem .6rem; font-weight: 600; background: var(--line); white-space: nowrap; }
.badge.ready { background: var(--ok); color: var(--accent-text); }
.badge.transcribing { background: var(--accent); color: var(--accent-text); }
.badge.error { background: var(--error); color: var(--accent-text); }
.facts { display: flex; flex-wrap: wrap; gap: .2rem 1rem; margin: 0; font-size: .85rem; }
.facts div { display: flex; gap: .3rem; }
.facts dt { color: var(--muted); }
.facts dd { margin: 0; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(min(100%, 34rem), 1fr)); gap: 1rem; padding: 1rem; }
section { background: var(--panel); border: 1px solid var(--line); border-radius: .5rem; padding: .8rem 1rem; min-width: 0; }
#live, #look { grid-column: 1 / -1; }
.buttons, .row { display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; margin: .4rem 0; }
.row input[type=text] { flex: 1 1 14rem; }
button, .button, input, select, textarea { font: inherit; color: inherit; }
button, .button { border: 1px solid var(--line); background: var(--bg); border-radius: .35rem; padding: .35rem .8rem;
                  cursor: pointer; text-decoration: none; display: inline-block; }
button.primary { background: var(--accent); color: var(--accent-text); border-color: var(--accent); }
button:disabled { opacity: .5; cursor: default; }
input, select, textarea { background: var(--bg); border: 1px solid var(--line); border-radius: .35rem; padding: .3rem .45rem; max-width: 100%; }
input[type=color] { padding: 0; width: 3rem; height: 2rem; }
:focus-visible { outline: 3px solid var(--accent); outline-offset: 2px; }
.settings { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(100%, 15rem), 1fr)); gap: .6rem 1rem; align-items: start; }
.settings h3, .settings .buttons, .settings .section-result, .field.wide { grid-column: 1 / -1; }
.field { display: flex; flex-direction: column; gap: .2rem; min-width: 0; }
.field.check { flex-direction: row; align-items: center; gap: .45rem; }
.field-error { color: var(--error); font-size: .85rem; }
[aria-invalid=true] { border-color: var(--error); }
.note { color: var(--muted); margin: .3rem 0; min-height: 1.2em; overflow-wrap: anywhere; }
.note.error { color: var(--error); }
.transcript { height: 10rem; overflow-y: auto; border: 1px solid var(--line); border-radius: .35rem; padding: .5rem; background: var(--bg); }
.transcript p { margin: .15rem 0; }
.transcript .preview { font-style: italic; color: var(--muted); }
.transcript .stamp { color: var(--muted); font-size: .85em; margin-inline-end: .4rem; }
.look { display: grid; grid-template-columns: repeat(auto-fit, minmax(min(100%, 26rem), 1fr)); gap: 1rem; }
.preview iframe { width: 100%; height: 16rem; border: 1px solid var(--line); border-radius: .35rem; background: #444; }
.urls { margin: .2rem 0; padding-inline-start: 1.2rem; }
.urls code { overflow-wrap: anywhere; }
.hidden { display: none !important; }
.sr-only { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
)CSS";
}

}  // namespace qm::control_page
