/*
 * Checks how secrets are kept out of shown text. configured_secrets collects them from a settings
 * tree, url_passwords finds those inside an address, and SecretMask replaces the ones it was given
 * with eight asterisks.
 */
#include "core/secret_mask.h"

#include "settings/secret_settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

TEST(SecretMaskTest, HidesEverySecretAsWrittenAndAsAnAddressCarriesIt) {
    SecretMask mask;
    // The empty and the two-letter entry mask nothing. "pass" also begins "pass-longer", so the
    // longer one has to win, or "-longer" would stay visible. The first entry must also be found
    // percent-encoded, with hex digits in either case.
    mask.set({"key:fx/1", "pass", "", "pw", "pass-longer"});
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Wrong key 'key:fx/1'", "Wrong key '********'"},
        {"https://x/?auth_key=key%3Afx%2F1&a=key%3afx%2f1", "https://x/?auth_key=********&a=********"},
        {"pass-longer then pass, not pw", "******** then ********, not pw"},
        {"nothing here", "nothing here"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask.apply(c.text), c.shown) << c.text;
    // A new list replaces the old one.
    mask.set({});
    EXPECT_EQ(mask.apply("key:fx/1"), "key:fx/1");
}

TEST(SecretMaskTest, AddressesLoseTheirPasswordOnly) {
    struct Case {
        const char* url;
        const char* shown;
        std::vector<std::string> passwords;
    };
    // An encoded password is returned both as written and decoded. An @ after the first slash
    // belongs to the path.
    const Case cases[] = {
        {"ws://user:p%40ss@127.0.0.1:4455/x", "ws://user:********@127.0.0.1:4455/x", {"p%40ss", "p@ss"}},
        {"ws://:secret@host", "ws://:********@host", {"secret"}},
        {"ws://user@host:4455", "ws://user@host:4455", {}},
        {"ws://127.0.0.1:4455/a@b", "ws://127.0.0.1:4455/a@b", {}},
        {"not an address", "not an address", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_without_password(c.url), c.shown) << c.url;
        EXPECT_EQ(url_passwords(c.url), c.passwords) << c.url;
    }
}

TEST(SecretMaskTest, TheSettingsNameEveryConfiguredSecret) {
    const auto tree = nlohmann::ordered_json::parse(R"({
        "remote": {"byok_api_key": "dg", "auth_token": "tok", "mode": "byok"},
        "translation": {"api_key": "tr", "provider": "deepl"},
        "obs": {"password": "obs", "url": "ws://u:urlpw@127.0.0.1:4455"},
        "server_sync": {"passphrase": "pass", "api_key": 5, "url": "http://x"},
        "user": {"name": "Ann"}})");
    // The number 5 is skipped, and the password inside obs.url comes last.
    EXPECT_EQ(configured_secrets(tree), (std::vector<std::string>{"dg", "tok", "tr", "obs", "pass", "urlpw"}));
    EXPECT_TRUE(configured_secrets(nlohmann::ordered_json::array()).empty());
}

}  // namespace
}  // namespace qm
