/*
 * Builds the JavaScript of the caption page by joining fixed pieces of script with a few values
 * from the server. In the browser, connect() opens the feed and passes each caption message to
 * handlePreview or addTranscription. Both work on the same container and share
 * currentPreviewElement, the one pending line, which a final caption takes over in place. Lines
 * leave by fading, by the line limit or when the column grows too tall. With a language given,
 * extra statements about text direction are spliced in between the pieces, so the order of the
 * appends is the order of the script.
 */
#include "display/display_page.h"
#include "display/page_escape.h"

#include <algorithm>

namespace qm::display_page {

namespace {

// What a page for a language without captions writes to the console: it stays blank on
// stream, so the reason must be findable without looking at the settings.
std::string missing_language_notice(const LanguageTag& lang, const std::vector<std::string>& languages) {
    std::string why;
    // An empty list means that no language is translated at all, so the notice names the settings
    // to fill in instead of printing an empty pair of brackets.
    if (languages.empty()) {
        why = "translation is off (set translation.provider and translation.targets)";
    } else {
        why = "it is not one of translation.targets (";
        // The separator goes before each entry except the first, so "de" and "fr" come out as "de,
        // fr".
        for (std::size_t i = 0; i < languages.size(); ++i) why += (i ? ", " : "") + languages[i];
        why += ")";
    }
    return "No captions will come to this page: the language " + lang.text() + " has none, " + why + ".";
}

}  // namespace

// Caption values only ever reach the page through textContent, never as markup.
std::string get_script(std::int64_t fade_after_seconds, std::int64_t max_lines,
                       std::string_view base_path, const std::optional<LanguageTag>& lang,
                       const std::optional<std::vector<std::string>>& translation_languages) {
    // Parentheses keep the choice apart from the joins around it. Base "/obs" with language pt-BR
    // gives "/obs/ws?lang=pt-BR", and an empty base without a language gives "/ws".
    const std::string feed = std::string(base_path) + "/ws" + (lang ? "?lang=" + lang->text() : "");
    std::string js;
    js.reserve(8192);
    // The numbers go in as bare literals, while the feed path stands inside quotes and so passes
    // through js_string first. The host is left to the browser: window.location.host carries the
    // name and port the page was loaded from, so the same script works wherever the page is
    // mounted.
    js += "        const container = document.getElementById('transcriptions');\n"
          "        const fadeAfterSeconds = " + std::to_string(fade_after_seconds) + ";\n"
          "        const maxLines = " + std::to_string(max_lines) + ";\n"
          "        const feedAddress = 'ws://' + window.location.host + '" + page_escape::js_string(feed) + "';\n"
          "        let currentPreviewElement = null;\n"
          "        let ws = null;\n";
    // An unknown list (nullopt) gives no warning, because nothing can be said about the language
    // then. An empty list does warn, as the search ends at once. The comparison is exact, so the
    // entries must be in the form that key() returns.
    if (lang && translation_languages &&
        std::find(translation_languages->begin(), translation_languages->end(), lang->key()) ==
            translation_languages->end()) {
        js += "        console.warn('" + page_escape::js_string(missing_language_notice(*lang, *translation_languages)) +
              "');\n";
    }
    // This piece leaves appendSpan open; its body is completed by the piece that starts with
    // span.textContent below.
    js += R"JS(
        function appendSpan(element, className, text) {
            const span = document.createElement('span');
            span.className = className;
)JS";
    // The line's own direction (dir="auto" below) follows its caption text only: the name
    // and the time stamp sit in a <bdi>, which that choice passes over and which keeps their
    // own direction, while the span around it takes the line's direction, so that its
    // logical margin falls between it and the text on either kind of line.
    if (lang) {
        // The return matters: without it the shared lines that follow would set span.textContent
        // and so wipe out the bdi just added. Caption text skips this branch and takes those
        // shared lines, as on a page without a language.
        js += "            if (className !== 'text') {\n"
              "                const isolated = document.createElement('bdi');\n"
              "                isolated.textContent = text;\n"
              "                span.appendChild(isolated);\n"
              "                element.appendChild(span);\n"
              "                return;\n"
              "            }\n";
    }
    // fillContent empties the line and builds it again, so one element can serve a preview through
    // its updates and then the final text. A message with timestamp 12:00:05, user_name Ann and
    // text Hi becomes the spans "[12:00:05]", "Ann:" and "Hi". A blank name adds no span, and a
    // missing text becomes an empty one instead of the word "undefined".
    js += R"JS(            span.textContent = text;
            element.appendChild(span);
        }

        function fillContent(element, data, isPreview) {
            element.textContent = '';
            if (data.timestamp) {
                appendSpan(element, 'timestamp', '[' + data.timestamp + ']');
            }
            if (typeof data.user_name === 'string' && data.user_name.trim() !== '') {
                appendSpan(element, 'user', data.user_name + ':');
            }
            if (isPreview) {
                appendSpan(element, 'preview-indicator', '[...]');
            }
            appendSpan(element, 'text', data.text == null ? '' : String(data.text));
        }

        function createTranscriptionElement(data, isPreview) {
            const element = document.createElement('div');
)JS";
    // A translation may be in any script (Arabic, Hebrew): each line finds its own direction.
    if (lang) js += "            element.dir = 'auto';\n";
    // With fadeAfterSeconds 10, a final aged 4000 ms starts fading after 6000 ms and is removed a
    // second later. One aged 12000 ms is dropped, unless a preview is pending: it must still
    // replace that preview, and then fades at once. With 0 seconds no timer is set. As a final
    // reuses the pending element, nothing is appended behind a preview, which keeps it last. The
    // ping checks for OPEN because send() throws while the socket is still connecting. fitLines
    // runs again once fonts are ready, since they can change line heights.
    js += R"JS(            element.className = isPreview ? 'transcription preview' : 'transcription';
            fillContent(element, data, isPreview);
            return element;
        }

        function updatePreviewContent(element, data) {
            fillContent(element, data, true);
        }

        // The column grows upwards from the bottom edge: while its top is above the page's
        // padding, the oldest line leaves. The last line (the newest, or the pending
        // preview) always stays.
        function fitLines() {
            const top = parseFloat(getComputedStyle(document.body).paddingTop) || 0;
            while (container.children.length > 1 && container.offsetTop < top) {
                container.removeChild(container.firstElementChild);
            }
        }

        function setupFadeOut(element, delay) {
            setTimeout(() => {
                // The line limit may have removed the line meanwhile.
                if (!element.isConnected) return;
                element.classList.add('fading');
                setTimeout(() => {
                    if (element.parentNode === container) {
                        container.removeChild(element);
                    }
                }, 1000);
            }, delay);
        }

        function handlePreview(data) {
            if (currentPreviewElement) {
                updatePreviewContent(currentPreviewElement, data);
            } else {
                currentPreviewElement = createTranscriptionElement(data, true);
                container.appendChild(currentPreviewElement);
            }
            // The pending preview is always last; the limit never removes it.
            while (container.children.length > maxLines) {
                const first = container.firstElementChild;
                if (first === currentPreviewElement) break;
                container.removeChild(first);
            }
            fitLines();
        }

        function addTranscription(data) {
            // A replayed final carries its age: it fades when it would have on a page that
            // was open all along, and one that would have faded already does not come back.
            const age = typeof data.age_ms === 'number' && data.age_ms > 0 ? data.age_ms : 0;
            const fadeIn = fadeAfterSeconds * 1000 - age;
            if (fadeAfterSeconds > 0 && fadeIn <= 0 && !currentPreviewElement) return;
            let element;
            if (currentPreviewElement) {
                element = currentPreviewElement;
                currentPreviewElement = null;
                element.className = 'transcription';
                fillContent(element, data, false);
            } else {
                element = createTranscriptionElement(data, false);
                container.appendChild(element);
            }
            if (fadeAfterSeconds > 0) {
                setupFadeOut(element, Math.max(fadeIn, 0));
            }
            while (container.children.length > maxLines) {
                container.removeChild(container.firstElementChild);
            }
            fitLines();
        }

        // After a lost feed the page stays and asks the server again, after 1, 2 and 5 s and
        // then every 5 s; it loads itself anew only once the server answers, so a restarted
        // server's look applies and the browser never shows an error page.
        const retryDelays = [1000, 2000, 5000];
        let retries = 0;

        function retryLater() {
            const delay = retryDelays[Math.min(retries, retryDelays.length - 1)];
            retries += 1;
            setTimeout(tryServer, delay);
        }

        async function tryServer() {
            try {
                const response = await fetch(window.location.href, { cache: 'no-store' });
                if (response.ok) {
                    window.location.reload();
                    return;
                }
            } catch (error) {
                // Not back yet.
            }
            retryLater();
        }

        function connect() {
            ws = new WebSocket(feedAddress);
            ws.onmessage = (event) => {
                let data;
                try {
                    data = JSON.parse(event.data);
                } catch (error) {
                    console.error('Invalid caption message:', error);
                    return;
                }
                if (data.type === 'reload') {
                    // The display settings changed: the page is built anew with them.
                    window.location.reload();
                    return;
                }
                if (data.is_preview === true) {
                    handlePreview(data);
                } else {
                    addTranscription(data);
                }
            };
            ws.onclose = () => {
                console.log('WebSocket closed. Attempting to reconnect...');
                retryLater();
            };
        }

        connect();
        window.addEventListener('resize', fitLines);
        if (document.fonts) document.fonts.ready.then(fitLines);

        setInterval(() => {
            if (ws.readyState === WebSocket.OPEN) {
                ws.send('ping');
            }
        }, 30000);
)JS";
    // The result is bare script without its element's tags. It must run after the element with id
    // "transcriptions" exists, because container is looked up once, at the start.
    return js;
}

}  // namespace qm::display_page
