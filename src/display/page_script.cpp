/*
 * Writes the browser script that opens the feed, turns each message into a line and removes lines
 * by age and by count. Messages go to handlePreview or addTranscription, which share
 * currentPreviewElement: the one pending preview, or null. A final takes over that element instead
 * of adding a second line. The text is assembled from pieces, so the order of the appends is the
 * order of the script.
 */
#include "display/display_page.h"
#include "display/page_escape.h"

namespace qm::display_page {

// Caption values only ever reach the page through textContent, never as markup.
std::string get_script(std::int64_t fade_after_seconds, std::int64_t max_lines,
                       std::string_view base_path, const std::optional<LanguageTag>& lang) {
    // With base path "/obs" and Spanish this is "/obs/ws?lang=es". The script puts the page's own
    // host and port in front, so the feed is sought where the page was served.
    const std::string feed = std::string(base_path) + "/ws" + (lang ? "?lang=" + lang->text() : "");
    std::string js;
    js.reserve(4096);
    // The container is looked up as soon as the script runs, so get_html must place the script
    // after the div. The two numbers are written bare, as to_string yields only digits and a sign;
    // the path sits in quotes and needs js_string.
    js += "        const container = document.getElementById('transcriptions');\n"
          "        const fadeAfterSeconds = " + std::to_string(fade_after_seconds) + ";\n"
          "        const maxLines = " + std::to_string(max_lines) + ";\n"
          "        let currentPreviewElement = null;\n"
          "        const ws = new WebSocket('ws://' + window.location.host + '" +
          page_escape::js_string(feed) + "');\n";
    // The function is left open at the end of this piece so that a translation can add a statement
    // inside it; the next piece closes it.
    js += R"JS(
        function appendSpan(element, className, text) {
            const span = document.createElement('span');
            span.className = className;
)JS";
    // The line's own direction (dir="auto" below) follows its caption text only: the name
    // and the time stamp, set apart by a direction of their own, do not count.
    if (lang) js += "            if (className !== 'text') span.dir = 'auto';\n";
    // fillContent empties the element and rebuilds its spans, so the same call serves a new line,
    // an updated preview and a preview turned final. A blank name or absent time stamp gets no
    // span, and a missing text is shown as empty instead of "null" or "undefined".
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
    // Fading starts only in addTranscription, so a pending preview has no timer. With
    // fadeAfterSeconds at 10, a final starts fading after 10 seconds and is removed after 11; at 0
    // or less it stays until the line limit pushes it out. The parent is checked again before
    // removal because the limit may have taken the line during the fade, and removeChild would
    // then throw. With maxLines at 3, a preview arriving after three finals makes four lines, so
    // the oldest final goes.
    js += R"JS(            element.className = isPreview ? 'transcription preview' : 'transcription';
            fillContent(element, data, isPreview);
            return element;
        }

        function updatePreviewContent(element, data) {
            fillContent(element, data, true);
        }

        function setupFadeOut(element) {
            setTimeout(() => {
                // The line limit may have removed the line meanwhile.
                if (!element.isConnected) return;
                element.classList.add('fading');
                setTimeout(() => {
                    if (element.parentNode === container) {
                        container.removeChild(element);
                    }
                }, 1000);
            }, fadeAfterSeconds * 1000);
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
        }

        function addTranscription(data) {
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
                setupFadeOut(element);
            }
            while (container.children.length > maxLines) {
                container.removeChild(container.firstElementChild);
            }
        }

        ws.onmessage = (event) => {
            let data;
            try {
                data = JSON.parse(event.data);
            } catch (error) {
                console.error('Invalid caption message:', error);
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
            setTimeout(() => {
                window.location.reload();
            }, 3000);
        };

        setInterval(() => {
            if (ws.readyState === WebSocket.OPEN) {
                ws.send('ping');
            }
        }, 30000);
)JS";
    // The script ends with the upkeep of the socket: a close reloads the whole page after 3
    // seconds, which also fetches the current settings. The ping every 30 seconds checks the state
    // first, since send() throws while a socket is still connecting.
    return js;
}

}  // namespace qm::display_page
