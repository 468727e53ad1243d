// Each cloud provider against a loopback fake of its API, as the API is documented.
#include "translation/deepl_provider.h"
#include "translation/google_provider.h"
#include "translation/libretranslate_provider.h"

#include "support/fake_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <thread>

namespace qm::translation {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// The braces fill TranslationRequest in its field order, with source and target ahead of the
// texts, unlike the parameters here. The closing nullptr means no cancel flag; the test of a
// hanging server sets one afterwards.
TranslationRequest request_of(std::vector<std::string> texts, std::string source, std::string target,
                              std::string context = "") {
    return {std::move(source), std::move(target), std::move(texts), std::move(context), nullptr};
}

// Serialises the body, so the fake sends real JSON text and the provider's own parser is
// exercised.
ScriptedResponse json_answer(int status, const Json& body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    ScriptedResponse r;
    r.status = status;
    r.body = body.dump();
    r.headers = std::move(headers);
    return r;
}

// ---------------------------------------------------------------- DeepL

TEST(DeepLProvider, SendsTheDocumentedRequestWithTheKeyOnlyInItsHeader) {
    FakeHttpServer server([](const RecordedRequest&) {
        return json_answer(200, {{"translations", Json::array({{{"detected_source_language", "EN"}, {"text", "  hola \n  mundo "}},
                                                                {{"detected_source_language", "EN"}, {"text", "adi&oacute;s &amp; &#39;ya&#39;"}}})}});
    });
    // The base address ends in a slash on purpose: the target checked below must still be
    // "/v2/translate", without a doubled slash. The key's ":fx" ending does not matter here,
    // because an address that is given takes precedence over the one chosen by key.
    const DeepLProvider deepl("secret-key:fx", server.base_url() + "/");
    const auto answer = deepl.translate(request_of({"hello world", "bye"}, "EN", "ES", "previous final"));

    // An ASSERT, since the checks below say nothing useful once the call has failed; the message
    // shows why it did.
    ASSERT_EQ(answer.outcome, Outcome::translated) << answer.message;
    // Spaces collapsed; the references it knows decoded, others left as they came.
    EXPECT_EQ(answer.texts, (std::vector<std::string>{"hola mundo", "adi&oacute;s & 'ya'"}));
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v2/translate");
    EXPECT_EQ(request.headers.at("authorization"), "DeepL-Auth-Key secret-key:fx");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    const Json body = Json::parse(request.body);
    // ordered_json keeps its keys in insertion order and compares them in that order, so this
    // checks the order of the fields as well as their values. An additional field would fail it
    // too.
    EXPECT_EQ(body, (Json{{"text", {"hello world", "bye"}}, {"source_lang", "EN"}, {"target_lang", "ES"},
                          {"context", "previous final"}}));
    EXPECT_EQ(request.body.find("secret-key"), std::string::npos);
}

TEST(DeepLProvider, ChoosesTheFreeOrPaidAddressByTheKeyAndMapsCodes) {
    // An empty base address leaves the choice of host to the key, and url() shows the result
    // without sending a request.
    EXPECT_EQ(DeepLProvider("abc:fx", "").url(), "https://api-free.deepl.com/v2/translate");
    EXPECT_EQ(DeepLProvider("abc", "").url(), "https://api.deepl.com/v2/translate");
    const DeepLProvider deepl("k", "");
    struct Case {
        const char* tag;
        std::optional<std::string> target;
        std::optional<std::string> source;
    };
    // A target keeps the variant where DeepL tells them apart, as with PT-BR and PT-PT, while a
    // source is reduced to the bare language. zh-TW names a region but maps to the traditional
    // script, and de-AT loses its region in both directions. The last two tags parse, yet have no
    // code on either side.
    const Case cases[] = {
        {"es", "ES", "ES"},          {"pt-BR", "PT-BR", "PT"},      {"pt-pt", "PT-PT", "PT"},
        {"zh-Hans", "ZH-HANS", "ZH"}, {"zh-TW", "ZH-HANT", "ZH"},    {"en-US", "EN-US", "EN"},
        {"de-AT", "DE", "DE"},        {"xx", std::nullopt, std::nullopt}, {"haw", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const auto tag = parse_language_tag(c.tag);
        ASSERT_TRUE(tag);
        EXPECT_EQ(deepl.target_code(*tag), c.target);
        EXPECT_EQ(deepl.source_code(*tag), c.source);
    }
}

TEST(DeepLProvider, ReadsEveryErrorAsTheServiceMeantIt) {
    struct Case {
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        Outcome outcome;
        std::string message;
        std::optional<std::chrono::milliseconds> retry_after;
    };
    // The outcome follows the status: 403 and 456 stop, 429 and the 5xx answers back off, the rest
    // fail this request alone. The message comes from the JSON body when there is one. Otherwise a
    // fallback stands in: an empty 456 still reads "Quota exceeded", and an HTML 503 becomes "HTTP
    // 503". Retry-After is given in seconds, so "3" must come back as 3000 ms. The last two rows
    // answer 200 with a body that cannot be used, which has to count as a failure.
    const Case cases[] = {
        {403, R"({"message":"Wrong endpoint. Use https://api.deepl.com"})", {}, Outcome::stop,
         "Wrong endpoint. Use https://api.deepl.com", std::nullopt},
        {456, R"({"message":"Quota exceeded"})", {}, Outcome::stop, "Quota exceeded", std::nullopt},
        {456, "", {}, Outcome::stop, "Quota exceeded", std::nullopt},
        {429, R"({"message":"Too many requests"})", {{"Retry-After", "3"}}, Outcome::back_off,
         "Too many requests", 3000ms},
        {503, "<html>down</html>", {}, Outcome::back_off, "HTTP 503", std::nullopt},
        {500, R"({"message":"Internal error"})", {{"Retry-After", "1"}}, Outcome::back_off, "Internal error", 1000ms},
        {413, R"({"message":"Request Entity Too Large"})", {}, Outcome::failed, "Request Entity Too Large", std::nullopt},
        {414, "", {}, Outcome::failed, "HTTP 414", std::nullopt},
        {200, "not json", {}, Outcome::failed, "Unreadable answer from DeepL", std::nullopt},
        {200, R"({"translations":[{"text":"uno"}]})", {}, Outcome::failed,
         "The translation service answered 1 translations for 2 texts", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        FakeHttpServer server([&](const RecordedRequest&) {
            ScriptedResponse r;
            r.status = c.status;
            r.body = c.body;
            r.headers = c.headers;
            return r;
        });
        // Two texts are sent because the last row answers with one translation and expects the
        // mismatch to be noticed.
        const auto answer = DeepLProvider("k", server.base_url()).translate(request_of({"a", "b"}, "EN", "ES"));
        EXPECT_EQ(answer.outcome, c.outcome);
        // Finding the text at position 0 makes this a test of how the message begins, so a
        // provider may add details after it.
        EXPECT_EQ(answer.message.rfind(c.message, 0), 0u) << answer.message;
        EXPECT_EQ(answer.retry_after, c.retry_after);
    }
}

TEST(DeepLProvider, NeverFollowsARedirectWithTheKey) {
    // Declared before the server whose handler refers to it, so it is destroyed after that server.
    FakeHttpServer elsewhere;
    FakeHttpServer server([&](const RecordedRequest&) {
        // A 307 asks the client to repeat the same method and body at the new address, so
        // following it would send the whole POST there.
        return json_answer(307, Json::object(), {{"Location", elsewhere.base_url() + "/v2/translate"}});
    });
    const auto answer = DeepLProvider("k", server.base_url()).translate(request_of({"a"}, "EN", "ES"));
    EXPECT_EQ(answer.outcome, Outcome::failed);
    EXPECT_NE(answer.message.find("redirected to '" + elsewhere.base_url() + "/v2/translate' and it was not followed"),
              std::string::npos)
        << answer.message;
    // Leaves time for a stray request to arrive; checking at once could pass before it was
    // counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

// A service that never answers, one that closes mid-answer, and one that is not there.
TEST(DeepLProvider, AHangIsCancelledAndABrokenAnswerIsAFailure) {
    FakeHttpServer hanging([](const RecordedRequest&) {
        ScriptedResponse r;
        r.silent = true;
        return r;
    });
    // Atomic because the canceller thread sets it while translate() is running on this one. It has
    // to outlive both, hence the join before the test goes on.
    std::atomic<bool> cancel{false};
    auto request = request_of({"a"}, "EN", "ES");
    request.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto hung = DeepLProvider("k", hanging.base_url()).translate(request);
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_EQ(hung.outcome, Outcome::failed);
    // The flag is raised after 200 ms. The wide margin allows for a busy machine and still shows
    // that the call came back soon after, though the server never answered.
    EXPECT_LT(took, 5s);

    FakeHttpServer cut([](const RecordedRequest&) {
        auto r = json_answer(200, {{"translations", Json::array({{{"text", "una respuesta larga"}}})}});
        // The status is 200 and the JSON itself is well formed, so only the early end of the
        // connection can reveal the failure.
        r.cut_short = true;
        return r;
    });
    const auto broken = DeepLProvider("k", cut.base_url()).translate(request_of({"a"}, "EN", "ES"));
    EXPECT_EQ(broken.outcome, Outcome::failed);
    EXPECT_NE(broken.message.find("did not answer"), std::string::npos) << broken.message;

    // Nothing listens on this port, so the connection itself fails and no status ever arrives.
    const auto absent = DeepLProvider("k", "http://127.0.0.1:" + std::to_string(test::closed_port()))
                            .translate(request_of({"a"}, "EN", "ES"));
    EXPECT_EQ(absent.outcome, Outcome::failed);
}

// ---------------------------------------------------------------- LibreTranslate

TEST(LibreTranslateProvider, SendsTheDocumentedRequestAndReadsAnArrayAnswer) {
    FakeHttpServer server([](const RecordedRequest&) {
        return json_answer(200, {{"translatedText", {"hola", "adiós"}}});
    });
    const LibreTranslateProvider libre("lt-key", server.base_url());
    const auto pt = parse_language_tag("pt-BR");
    EXPECT_EQ(libre.target_code(*pt), "pt");
    // The last argument is a context, which this provider leaves out. The comparison of the whole
    // body below proves it, as a context field would make the two objects differ.
    const auto answer = libre.translate(request_of({"hello", "bye"}, "en", "es", "not sent"));
    ASSERT_EQ(answer.outcome, Outcome::translated) << answer.message;
    EXPECT_EQ(answer.texts, (std::vector<std::string>{"hola", "adiós"}));
    const auto request = server.requests().front();
    EXPECT_EQ(request.target, "/translate");
    EXPECT_EQ(Json::parse(request.body),
              (Json{{"q", {"hello", "bye"}}, {"source", "en"}, {"target", "es"}, {"format", "text"}, {"api_key", "lt-key"}}));

    // Without a key the body carries none.
    LibreTranslateProvider("", server.base_url()).translate(request_of({"x"}, "en", "es"));
    // back() is the second request; the one sent with a key is still at the front of the list.
    EXPECT_FALSE(Json::parse(server.requests().back().body).contains("api_key"));
}

TEST(LibreTranslateProvider, StopsOnlyForTheKey) {
    struct Case {
        int status;
        const char* error;
        Outcome outcome;
    };
    // The status alone does not decide: both 400 answers look alike until the error text is read.
    // One is about the key and stops, as every later request would meet the same refusal, while an
    // unsupported language fails only the request at hand. 429 and 500 may pass with time, so they
    // back off.
    const Case cases[] = {
        {403, "Please contact the server operator to get an API key", Outcome::stop},
        {400, "Invalid API key", Outcome::stop},
        {400, "es is not supported", Outcome::failed},
        {429, "Slowdown: 30 per 1 minute", Outcome::back_off},
        {500, "Cannot translate text: boom", Outcome::back_off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeHttpServer server([&](const RecordedRequest&) { return json_answer(c.status, {{"error", c.error}}); });
        const auto answer = LibreTranslateProvider("k", server.base_url()).translate(request_of({"a"}, "en", "es"));
        EXPECT_EQ(answer.outcome, c.outcome);
        // Compared in full, so the server's own wording has to reach the caller unchanged.
        EXPECT_EQ(answer.message, c.error);
    }
}

// ---------------------------------------------------------------- Google

TEST(GoogleProvider, SendsTheKeyInItsHeaderAndAlwaysPlainText) {
    // The fake escapes quotes as HTML references although the request asks for plain text. The
    // provider has to decode them, so the first text comes back exactly as it was sent.
    FakeHttpServer server([](const RecordedRequest&) {
        return json_answer(200, {{"data", {{"translations", Json::array({{{"translatedText", "it&#39;s &quot;fine&quot;"}},
                                                                          {{"translatedText", "还好"}}})}}}});
    });
    const GoogleProvider google("g-key", server.base_url());
    const auto answer = google.translate(request_of({"it's \"fine\"", "fine"}, "en", "zh-CN"));
    ASSERT_EQ(answer.outcome, Outcome::translated) << answer.message;
    EXPECT_EQ(answer.texts, (std::vector<std::string>{"it's \"fine\"", "还好"}));
    const auto request = server.requests().front();
    EXPECT_EQ(request.target, "/language/translate/v2");  // no ?key=
    EXPECT_EQ(request.headers.at("x-goog-api-key"), "g-key");
    EXPECT_EQ(Json::parse(request.body),
              (Json{{"q", {"it's \"fine\"", "fine"}}, {"source", "en"}, {"target", "zh-CN"}, {"format", "text"}}));
    // Google names traditional Chinese by region, so the script Hant turns into zh-TW, the reverse
    // of the DeepL mapping above. Brazilian Portuguese loses its region here.
    EXPECT_EQ(google.target_code(*parse_language_tag("zh-Hant")), "zh-TW");
    EXPECT_EQ(google.target_code(*parse_language_tag("pt-BR")), "pt");
}

TEST(GoogleProvider, TellsKeyAndQuotaFromRateLimits) {
    // Builds an error body in Google's nested form: the message appears at the top and again in
    // the errors list, where the reason also sits.
    const auto error = [](int code, const char* message, const char* reason) {
        return Json{{"error", {{"code", code}, {"message", message},
                               {"errors", Json::array({{{"message", message}, {"domain", "usageLimits"}, {"reason", reason}}})}}}};
    };
    struct Case {
        int status;
        Json body;
        Outcome outcome;
    };
    // The same 403 covers two situations, told apart by the reason in the body: a used-up limit or
    // quota stops, while a rate limit backs off. The two 400 rows differ in the same way: a
    // rejected key stops, an invalid value only fails.
    const Case cases[] = {
        {400, error(400, "API key not valid. Please pass a valid API key.", "badRequest"), Outcome::stop},
        {403, error(403, "Daily Limit Exceeded", "dailyLimitExceeded"), Outcome::stop},
        {403, error(403, "Quota Exceeded", "quotaExceeded"), Outcome::stop},
        {403, error(403, "Rate Limit Exceeded", "rateLimitExceeded"), Outcome::back_off},
        {403, error(403, "User Rate Limit Exceeded", "userRateLimitExceeded"), Outcome::back_off},
        {400, error(400, "Invalid Value", "invalid"), Outcome::failed},
        {503, error(503, "Backend Error", "backendError"), Outcome::back_off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // Every row gets the Retry-After header, including those that stop or fail. The delay is
        // checked for the back-off rows only, where it must come back as 2000 ms.
        FakeHttpServer server([&](const RecordedRequest&) { return json_answer(c.status, c.body, {{"Retry-After", "2"}}); });
        const auto answer = GoogleProvider("k", server.base_url()).translate(request_of({"a"}, "en", "es"));
        EXPECT_EQ(answer.outcome, c.outcome);
        EXPECT_EQ(answer.message, c.body["error"]["message"].get<std::string>());
        if (c.outcome == Outcome::back_off) EXPECT_EQ(answer.retry_after, 2000ms);
    }
}

// ---------------------------------------------------------------- every provider

// What each provider's answer holds, for a text the fake makes up.
struct ProviderCase {
    // The name only labels failures. make builds a provider aimed at the fake's address, and
    // answer wraps one translated text in the JSON that provider expects, so a single test body
    // can serve them all.
    const char* name;
    std::function<std::unique_ptr<TranslationProvider>(const std::string& base_url)> make;
    std::function<Json(const std::string& text)> answer;
};

// Json::array states that the translations form a list, where plain braces leave nlohmann's
// library to infer an array or an object from their contents. A new provider joins the shared test
// by adding a row here.
std::vector<ProviderCase> provider_cases() {
    return {
        {"DeepL", [](const std::string& url) { return std::make_unique<DeepLProvider>("k", url); },
         [](const std::string& text) { return Json{{"translations", Json::array({{{"text", text}}})}}; }},
        {"LibreTranslate", [](const std::string& url) { return std::make_unique<LibreTranslateProvider>("k", url); },
         [](const std::string& text) { return Json{{"translatedText", Json::array({text})}}; }},
        {"Google", [](const std::string& url) { return std::make_unique<GoogleProvider>("k", url); },
         [](const std::string& text) { return Json{{"data", {{"translations", Json::array({{{"translatedText", text}}})}}}}; }},
    };
}

// An answer far beyond what the request could need is not read whole; a translation far
// longer than its text is no translation. An honest long answer still passes.
TEST(EveryProvider, RefusesAnswersOutOfProportionWithTheRequest) {
    const std::string original = "hello there, how are you today?";
    struct Size {
        std::size_t bytes;
        bool translated;
        const char* message;
    };
    // The original has 31 characters, so the first row is a translation of 93 bytes, which must
    // pass. The second, 4096 bytes, is some 132 times the original and is refused as a
    // translation. The third, 1 MiB, runs into the limit on the answer's size, which has a message
    // of its own.
    const Size sizes[] = {
        {original.size() * 3, true, ""},
        {4096, false, "the answer was refused"},
        {1 << 20, false, "The answer was larger than"},
    };
    for (const auto& provider : provider_cases()) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(provider.name) + " " + std::to_string(size.bytes));
            // A run of one letter has no spaces to collapse and no references to decode, so the
            // accepted text can be compared byte for byte.
            const std::string text(size.bytes, 'x');
            FakeHttpServer server([&](const RecordedRequest&) { return json_answer(200, provider.answer(text)); });
            const auto answer = provider.make(server.base_url())->translate(request_of({original}, "en", "es"));
            if (size.translated) {
                ASSERT_EQ(answer.outcome, Outcome::translated) << answer.message;
                EXPECT_EQ(answer.texts.at(0), text);
            } else {
                EXPECT_EQ(answer.outcome, Outcome::failed);
                // A refused answer must hand over no text at all, not even a shortened one.
                EXPECT_TRUE(answer.texts.empty());
                EXPECT_NE(answer.message.find(size.message), std::string::npos) << answer.message;
            }
        }
    }
}

}  // namespace
}  // namespace qm::translation
