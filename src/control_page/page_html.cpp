/*
 * Supplies the control page's markup as one string compiled into the program, which the route for
 * "/" copies into its reply. The markup carries no settings and no behaviour: it arrives with
 * placeholders, and the page's script fills them once it has asked the back end for status and
 * settings. The two are tied by ids, classes and data attributes, so renaming one here means
 * changing the script too. Data flows both ways through the forms: stored settings are written
 * into the fields, and the fields that differ are sent back one section at a time.
 */
#include "control_page/page_assets.h"

namespace qm::control_page {

// Every control has a label; sections are landmarks with headings, so the page reads and
// works from the keyboard and a screen reader. Fields carry their settings key in
// data-key: the script fills, saves and reports refusals by it.
std::string_view html() {
    // The raw string runs to the closing delimiter with the HTML tag, so quotes and backslashes in
    // the markup need no escaping. The view points at a literal, which lives as long as the
    // program, so the caller may keep it. The reply's content policy allows script and style from
    // the page's own origin and grants no inline exception, so an onclick attribute, a style
    // attribute or an inline script block added here would be blocked by the browser. Behaviour
    // belongs in app.js and looks in app.css.
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Quillmere</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/control/app.css">
<script src="/control/app.js" defer></script>
</head>
<body>
<header class="top">
  <h1>Quillmere</h1>
  <div id="state" class="state" role="status" aria-live="polite">
    <span id="state-name" class="badge">connecting</span>
    <span id="state-message">Connecting to the back end...</span>
  </div>
  <dl class="facts">
    <div><dt>Recogniser</dt><dd id="fact-recogniser">-</dd></div>
    <div><dt>Engine</dt><dd id="fact-engine">-</dd></div>
    <div><dt>On-device</dt><dd id="fact-local">-</dd></div>
    <div><dt>OBS</dt><dd id="fact-obs">-</dd></div>
    <div><dt>Translation</dt><dd id="fact-translation">-</dd></div>
    <div><dt>Channel</dt><dd id="fact-channel">connecting</dd></div>
  </dl>
</header>
<main>
<section id="live" aria-labelledby="live-title">
  <h2 id="live-title">Captions</h2>
  <div class="buttons">
    <button type="button" id="start" class="primary">Start</button>
    <button type="button" id="stop">Stop</button>
    <button type="button" id="clear">Clear transcript</button>
  </div>
  <p id="action-result" class="note" role="status" aria-live="polite"></p>
  <div id="transcript" class="transcript" aria-live="polite" aria-label="Live transcript" tabindex="0"></div>
  <div class="buttons">
    <a id="export-srt" class="button" href="/api/transcriptions/export?format=srt" download="captions.srt">Export SRT</a>
    <a id="export-vtt" class="button" href="/api/transcriptions/export?format=vtt" download="captions.vtt">Export WebVTT</a>
    <a id="export-txt" class="button" href="/api/transcriptions/export?format=txt" download="captions.txt">Export text</a>
  </div>
  <form id="save-form" class="row" novalidate>
    <label for="save-path">Save the transcript to a file on this computer</label>
    <input id="save-path" type="text" placeholder="/home/me/captions.srt" autocomplete="off">
    <label for="save-format">Format</label>
    <select id="save-format"><option value="text">Text</option><option value="srt">SRT</option><option value="vtt">WebVTT</option></select>
    <button type="submit">Save</button>
    <span class="field-error" id="save-error" role="alert"></span>
  </form>
</section>

<section id="recognition" aria-labelledby="recognition-title">
  <h2 id="recognition-title">Recognition</h2>
  <form class="settings" data-section="recognition" novalidate>
    <div class="field"><label for="f-mode">Mode</label>
      <select id="f-mode" data-key="remote.mode">
        <option value="local">On this computer (no account)</option>
        <option value="byok">Deepgram with my own key</option>
        <option value="managed">Managed account</option>
      </select></div>
    <div class="field mode-byok"><label for="f-key">Deepgram API key</label>
      <input id="f-key" type="password" data-key="remote.byok_api_key" data-secret autocomplete="off"></div>
    <div class="field mode-byok mode-managed"><label for="f-dg-model">Cloud model</label>
      <input id="f-dg-model" type="text" data-key="remote.deepgram_model" placeholder="nova-2"></div>
    <div class="field mode-byok mode-managed"><label for="f-dg-lang">Cloud language</label>
      <input id="f-dg-lang" type="text" data-key="remote.language" placeholder="en-US"></div>
    <div class="field mode-local"><label for="f-model">Speech model</label>
      <input id="f-model" type="text" data-key="transcription.model" list="model-names" placeholder="base"></div>
    <datalist id="model-names"><option value="tiny"><option value="tiny.en"><option value="base"><option value="base.en"><option value="small"><option value="small.en"></datalist>
    <div class="field mode-local"><label for="f-lang">Language</label>
      <input id="f-lang" type="text" data-key="transcription.language" placeholder="en"></div>
    <div class="field mode-local"><label for="f-compute-type">Compute type</label>
      <select id="f-compute-type" data-key="transcription.compute_type">
        <option value="default">Default</option><option value="int8">int8 (fast)</option><option value="float32">float32</option>
      </select></div>
    <div class="field mode-local"><label for="f-device">Compute device</label>
      <select id="f-device" data-key="transcription.device"></select></div>
    <div class="field"><label for="f-mic">Microphone</label>
      <select id="f-mic" data-key="audio.input_device"></select></div>
    <div class="field"><label for="f-name">Your name on captions</label>
      <input id="f-name" type="text" data-key="user.name"></div>
    <div class="buttons"><button type="submit" class="primary">Save recognition settings</button></div>
    <p class="note section-result" role="status" aria-live="polite"></p>
  </form>
  <form id="login-form" class="settings mode-managed" novalidate>
    <h3>Managed account</h3>
    <div class="field"><label for="login-server">Server</label><input id="login-server" type="url" autocomplete="url"></div>
    <div class="field"><label for="login-email">E-mail</label><input id="login-email" type="email" autocomplete="username"></div>
    <div class="field"><label for="login-password">Password</label><input id="login-password" type="password" autocomplete="current-password"></div>
    <div class="buttons"><button type="submit">Log in</button></div>
    <p class="note section-result" role="status" aria-live="polite"></p>
  </form>
</section>

<section id="obs" aria-labelledby="obs-title">
  <h2 id="obs-title">OBS closed captions</h2>
  <form class="settings" data-section="obs" novalidate>
    <div class="field check"><input id="f-obs-on" type="checkbox" data-key="obs.captions"><label for="f-obs-on">Send captions into the stream</label></div>
    <div class="field"><label for="f-obs-url">OBS WebSocket server</label><input id="f-obs-url" type="text" data-key="obs.url" placeholder="ws://127.0.0.1:4455"></div>
    <div class="field"><label for="f-obs-password">Password</label><input id="f-obs-password" type="password" data-key="obs.password" data-secret autocomplete="off"></div>
    <div class="field check"><input id="f-obs-previews" type="checkbox" data-key="obs.send_previews"><label for="f-obs-previews">Also send previews</label></div>
    <div class="field"><label for="f-obs-lines">Lines (1 to 4)</label><input id="f-obs-lines" type="number" min="1" max="4" data-key="obs.lines" data-type="int"></div>
    <div class="field"><label for="f-obs-clear">Clear after (seconds, 0 = never)</label><input id="f-obs-clear" type="number" min="0" data-key="obs.clear_after" data-type="number"></div>
    <div class="field check"><input id="f-obs-follow" type="checkbox" data-key="obs.follow_stream"><label for="f-obs-follow">Start and stop with the stream</label></div>
    <div class="buttons"><button type="submit" class="primary">Save OBS settings</button></div>
    <p class="note section-result" role="status" aria-live="polite"></p>
  </form>
</section>

<section id="look" aria-labelledby="look-title">
  <h2 id="look-title">Caption page</h2>
  <p>Add this address to OBS as a Browser source (for example 1280 &times; 250, at the bottom of the scene):</p>
  <div class="row"><label for="page-url" class="sr-only">Caption page address</label>
    <input id="page-url" type="text" readonly><button type="button" id="copy-url">Copy</button></div>
  <ul id="lang-urls" class="urls"></ul>
  <div class="look">
    <form class="settings" data-section="look" data-live novalidate>
      <div class="field"><label for="f-font-source">Font source</label>
        <select id="f-font-source" data-key="display.font_source">
          <option>System Font</option><option>Web-Safe</option><option>Google Font</option><option>Custom File</option>
        </select></div>
      <div class="field"><label for="f-font-family">System or custom font</label><input id="f-font-family" type="text" data-key="display.font_family"></div>
      <div class="field"><label for="f-websafe">Web-safe font</label><input id="f-websafe" type="text" data-key="display.websafe_font"></div>
      <div class="field"><label for="f-google">Google font</label><input id="f-google" type="text" data-key="display.google_font"></div>
      <div class="field"><label for="f-size">Font size (pixels)</label><input id="f-size" type="number" min="1" step="1" data-key="display.font_size" data-type="int"></div>
      <div class="field"><label for="f-user-color">Name colour</label><input id="f-user-color" type="color" data-key="display.user_color" data-type="color"></div>
      <div class="field"><label for="f-text-color">Text colour</label><input id="f-text-color" type="color" data-key="display.text_color" data-type="color"></div>
      <div class="field"><label for="f-bg-color">Background colour</label><input id="f-bg-color" type="color" data-key="display.background_color" data-type="color-alpha"></div>
      <div class="field"><label for="f-bg-alpha">Background opacity (%)</label><input id="f-bg-alpha" type="range" min="0" max="100" step="1" data-alpha-for="f-bg-color"></div>
      <div class="field"><label for="f-fade">Fade after (seconds, 0 = never)</label><input id="f-fade" type="number" min="0" step="1" data-key="display.fade_after_seconds" data-type="int"></div>
      <div class="field"><label for="f-lines">Lines kept</label><input id="f-lines" type="number" min="1" step="1" data-key="display.max_lines" data-type="int"></div>
      <div class="field check"><input id="f-stamps" type="checkbox" data-key="display.show_timestamps"><label for="f-stamps">Show timestamps</label></div>
      <p class="note section-result" role="status" aria-live="polite"></p>
    </form>
    <div class="preview">
      <h3 id="preview-title">Preview of the real page</h3>
      <iframe id="page-preview" title="Caption page preview" src="/obs/"></iframe>
    </div>
  </div>
</section>


<section id="vocabulary" aria-labelledby="vocabulary-title">
  <h2 id="vocabulary-title">Vocabulary</h2>
  <form class="settings" data-section="vocabulary" novalidate>
    <div class="field wide"><label for="f-terms">Words and names to prefer (one a line)</label><textarea id="f-terms" rows="3" data-key="vocabulary.terms" data-type="lines"></textarea></div>
    <div class="field wide"><label for="f-replacements">Replacements (one a line: find =&gt; replace)</label><textarea id="f-replacements" rows="3" data-key="vocabulary.replacements" data-type="replacements"></textarea></div>
    <div class="field"><label for="f-filter">Word filter</label>
      <select id="f-filter" data-key="vocabulary.filter"><option value="off">Off</option><option value="mask">Mask</option><option value="remove">Remove</option></select></div>
    <div class="field wide"><label for="f-blocked">Blocked words (one a line)</label><textarea id="f-blocked" rows="3" data-key="vocabulary.blocked" data-type="lines"></textarea></div>
    <div class="buttons"><button type="submit" class="primary">Save vocabulary</button></div>
    <p class="note section-result" role="status" aria-live="polite"></p>
  </form>
</section>

<section id="translation" aria-labelledby="translation-title">
  <h2 id="translation-title">Translation</h2>
  <form class="settings" data-section="translation" novalidate>
    <div class="field"><label for="f-provider">Service</label>
      <select id="f-provider" data-key="translation.provider"><option value="off">Off</option><option value="deepl">DeepL</option><option value="libretranslate">LibreTranslate</option><option value="google">Google</option></select></div>
    <div class="field"><label for="f-tr-key">Key</label><input id="f-tr-key" type="password" data-key="translation.api_key" data-secret autocomplete="off"></div>
    <div class="field"><label for="f-tr-url">Service address</label><input id="f-tr-url" type="text" data-key="translation.url"></div>
    <div class="field"><label for="f-targets">Languages (up to 3, comma-separated)</label><input id="f-targets" type="text" data-key="translation.targets" data-type="list" placeholder="es, pt-BR"></div>
    <div class="field check"><input id="f-tr-previews" type="checkbox" data-key="translation.previews"><label for="f-tr-previews">Also translate previews</label></div>
    <div class="buttons"><button type="submit" class="primary">Save translation</button></div>
    <p class="note section-result" role="status" aria-live="polite"></p>
  </form>
</section>

<section id="files" aria-labelledby="files-title">
  <h2 id="files-title">Caption files and updates</h2>
  <form class="settings" data-section="files" novalidate>
    <div class="field check"><input id="f-save-files" type="checkbox" data-key="captions.save_files"><label for="f-save-files">Write SRT and WebVTT files of each recording</label></div>
    <div class="field"><label for="f-directory">Folder (empty: the default)</label><input id="f-directory" type="text" data-key="captions.directory"></div>
    <div class="buttons"><button type="submit" class="primary">Save</button></div>
    <p class="note section-result" role="status" aria-live="polite"></p>
  </form>
  <div class="buttons"><button type="button" id="check-update">Check for updates</button></div>
  <p id="update-result" class="note" role="status" aria-live="polite"></p>
</section>
</main>
</body>
</html>
)HTML";
}

}  // namespace qm::control_page
