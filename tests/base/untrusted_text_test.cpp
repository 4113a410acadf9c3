// Text from outside as messages show it: which part of a word is a password,
// and what escaping and cutting leave of any byte sequence.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/untrusted_text.h"
#include "format.h"

namespace {

TEST(UntrustedTextTest, ThePasswordOfAnyWordWithAnAtIsMasked) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        // Every spelling of the scheme, or none.
        {"iscsi:/u%S3cretPW@127.0.0.1:9/iqn.x:y/0", "iscsi:***@127.0.0.1:9/iqn.x:y/0"},
        {"iscsi:u%S3cretPW@127.0.0.1:9/iqn.x:y/0", "iscsi:***@127.0.0.1:9/iqn.x:y/0"},
        {"iscsi//u%S3cretPW@127.0.0.1:9/iqn.x:y/0", "iscsi//u%***@127.0.0.1:9/iqn.x:y/0"},
        {"u%S3cretPW@127.0.0.1:9/iqn.x:y/0", "u%***@127.0.0.1:9/iqn.x:y/0"},
        {"ISCSI://u%S3cretPW@h/t/0", "ISCSI://u%***@h/t/0"},
        // Other URLs' ':' separator, and a password that holds ':', '%' or '@' itself.
        {"iscsi://u:S3cretPW@h/t/0", "iscsi://u:***@h/t/0"},
        {"u:S3cretPW@h", "u:***@h"},
        {"iscsi://u:S3c:ret@h/t/0", "iscsi://u:***@h/t/0"},
        {"iscsi://u:S3c%ret@h/t/0", "iscsi://u:***@h/t/0"},
        {"iscsi://u%S3c%r:et@h/t/0", "iscsi://u%***@h/t/0"},
        {"iscsi://u%S3c@ret@h/t/0", "iscsi://u%***@h/t/0"},
        // The '@' may be the password's own when no portal path follows it.
        {"iscsi://u%S3cr-Pw@9/x", "iscsi://u%***"},
        // Inside a message: only the words with an '@'.
        {"load 'iscsi://u%S3cretPW@h/t/0' now", "load 'iscsi://u%***@h/t/0' now"},
        {"a@b c u%S3cretPW@h", "a@b c u%***@h"},
        // Nothing to mask: no '@', no separator, the scheme's own ':', chgr's notation.
        {"iscsi://127.0.0.1:3260/iqn.a:b/3", "iscsi://127.0.0.1:3260/iqn.a:b/3"},
        {"iscsi://bob@127.0.0.1/iqn.a:b/3", "iscsi://bob@127.0.0.1/iqn.a:b/3"},
        {"'iscsi://bob@h/t/3':", "'iscsi://bob@h/t/3':"},
        {"user@example", "user@example"},
        {"iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN", "iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN"},
        {"(iscsi://USER%PASSWORD@HOST/TARGET-IQN/LUN)", "(iscsi://USER%PASSWORD@HOST/TARGET-IQN/LUN)"},
        // Masking twice changes nothing.
        {"iscsi://u%***@h/t/0", "iscsi://u%***@h/t/0"},
    };
    for (const Case& c : cases) EXPECT_EQ(base::maskedPasswords(c.text, chgr::kNameShapes), c.masked) << c.text;
    // One word, spaces and all, where the text is known to be one name.
    EXPECT_EQ(base::maskedWord("iscsi://u%S3c ret@h/t/0", chgr::kNameShapes), "iscsi://u%***@h/t/0");
}

// Code that knows no kind of name (the host, the simulated library) masks
// more: all of a URL after its separator, and the notation too.
TEST(UntrustedTextTest, WithoutTheShapesOfANameMoreIsMasked) {
    EXPECT_EQ(base::maskedPasswords("load 'iscsi://u%S3cretPW@h/t/0' now"), "load 'iscsi://u%*** now");
    EXPECT_EQ(base::maskedPasswords("(iscsi://USER%PASSWORD@HOST/TARGET-IQN/LUN)"), "(iscsi://USER%***");
    EXPECT_EQ(base::maskedPasswords("USER%PASSWORD@HOST"), "USER%***@HOST");
    EXPECT_EQ(base::maskedPasswords("iscsi://bob@h/t/3 u%S3cretPW@h"), "iscsi://bob@h/t/3 u%***@h");
}

TEST(UntrustedTextTest, EscapingLeavesNoControlCharacterAndCutsLongText) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"TAPE001", "'TAPE001'"},
        {"a\nchgr: fake", "'a\\nchgr: fake'"},
        {"\x1b[2J\x1b]0;t\a", "'\\x1B[2J\\x1B]0;t\\x07'"},
        {"tab\there\r", "'tab\\there\\r'"},
        {"del\x7f", "'del\\x7F'"},
        {"it's", "'it\\'s'"},
        {"back\\slash", "'back\\\\slash'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},                        // UTF-8 stays
        {"\xc2\x9b" "31m", "'\\u{009B}31m'"},                    // C1 CSI
        {"\xe2\x80\xae" "gpj.exe", "'\\u{202E}gpj.exe'"},       // right-to-left override
        {"\xff\xc3", "'\\xFF\\xC3'"},                            // not UTF-8
        {std::string("nul\0in", 6), "'nul\\x00in'"},
    };
    for (const Case& c : cases) EXPECT_EQ(base::shownText(c.text), c.shown) << c.text;

    const std::string huge(1 << 20, '\n');
    const std::string shown = base::shownText(huge);
    EXPECT_LE(shown.size(), base::kShownTextLimit + 8);
    EXPECT_TRUE(shown.ends_with("...'")) << shown;
    // A cut never splits an escape or a UTF-8 sequence.
    for (const std::string& unit : {std::string("\x1b"), std::string("\xc3\xa9")}) {
        std::string repeated;
        for (int i = 0; i < 300; ++i) repeated += unit;
        const std::string cut = base::escapedText(repeated);
        const std::string whole = base::escapedText(unit);
        ASSERT_TRUE(cut.ends_with("...")) << cut;
        EXPECT_EQ((cut.size() - 3) % whole.size(), 0u) << cut;
    }
}

// A secret of the run is masked wherever it occurs and at any length,
// before the text is cut, so no prefix of it is left either.
TEST(UntrustedTextTest, ASecretOfTheRunIsNeverShown) {
    base::Secrets& secrets = base::Secrets::ofThisRun();
    secrets.keep(base::SecretSource::IscsiPasswordVariable, "Pw9\nzz");
    EXPECT_EQ(base::shownText("load Pw9\nzz"), "'load ***'");
    secrets.forgetAll();
    const std::string longPassword(300, 'k');
    secrets.keep(base::SecretSource::ServePasswordVariable, longPassword);
    EXPECT_EQ(base::shownText("x" + longPassword).find("kkk"), std::string::npos);
    secrets.forgetAll();
    for (const char* shortOne : {"q", "7z"}) {
        secrets.keep(base::SecretSource::UrlPassword, shortOne);
        EXPECT_EQ(base::shownText(std::string("a") + shortOne + "b").find(shortOne), std::string::npos) << shortOne;
        secrets.forgetAll();
    }
}

// One registry for every source: each finds its own value, an empty value
// is no secret, and a secret that holds another is masked whole.
TEST(SecretsTest, KeepsEachSourceAndMasksTheLongestFirst) {
    base::Secrets& secrets = base::Secrets::ofThisRun();
    secrets.keep(base::SecretSource::IscsiPasswordVariable, "abc");
    secrets.keep(base::SecretSource::ChapSecretFile, "abcdefgh");
    secrets.keep(base::SecretSource::ServePasswordVariable, "");
    ASSERT_NE(secrets.from(base::SecretSource::IscsiPasswordVariable), nullptr);
    EXPECT_EQ(*secrets.from(base::SecretSource::IscsiPasswordVariable), "abc");
    EXPECT_EQ(secrets.from(base::SecretSource::ServePasswordVariable), nullptr);
    EXPECT_EQ(secrets.masked("x abcdefgh y abc"), "x *** y ***");
    EXPECT_TRUE(secrets.anyIn("zabcz"));
    EXPECT_FALSE(secrets.anyIn("ab c"));
    secrets.forgetAll();
    EXPECT_FALSE(secrets.anyIn("abc"));
}

// What maskedWord masks is what a URL's password is, for the registry.
TEST(UntrustedTextTest, PasswordInIsWhatMaskedWordMasks) {
    EXPECT_EQ(base::passwordIn("iscsi://u%pw@h/iqn.x/0", chgr::kNameShapes), "pw");
    EXPECT_EQ(base::passwordIn("iscsi://u%p@w@h/iqn.x/0", chgr::kNameShapes), "p@w");
    EXPECT_EQ(base::passwordIn("iscsi://u%pw@h", chgr::kNameShapes), "pw@h");
    EXPECT_EQ(base::passwordIn("iscsi://h/iqn.x/0", chgr::kNameShapes).data(), nullptr);
    EXPECT_EQ(base::passwordIn("iscsi://[USER[%PASSWORD]@]HOST/TARGET-IQN/LUN", chgr::kNameShapes).data(), nullptr);
}

}  // namespace
