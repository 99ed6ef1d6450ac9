// Prompts and menus of the certificate commands read from a real pipe on
// standard input, with the console captured; the files named at prompts;
// the issuer address and the printed form of the issuer's answer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "conf/cert_commands_files.h"
#include "conf/cert_commands_prompts.h"
#include "conf/cert_commands_submit.h"
#include "support/files.h"
#include "util/files.h"
#include "util/log.h"

namespace tq::conf {
namespace {

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Standard input is a pipe holding `input` then its end; standard output
// goes to a file for the duration of one call.
class Typed : public testing::Test {
protected:
    static void SetUpTestSuite() { util::Init("", "", false); }
    // Puts the real standard input back after each test. A test that never called feed has nothing
    // saved and is left alone.
    void TearDown() override {
        if (savedIn_ >= 0) ::dup2(savedIn_, STDIN_FILENO), ::close(savedIn_);
    }
    // The whole input is written before anyone reads, so it must fit into the pipe's buffer or the
    // write would block. Closing the write end is what lets a prompt see the end of input after
    // the last byte.
    void feed(const std::string& input) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
        ::close(fds[1]);
        // Saved on the first call only. A later feed in the same test would otherwise save the
        // previous pipe in place of the real input.
        if (savedIn_ < 0) savedIn_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    // Runs fn with the console captured into `console`.
    void captured(const std::function<void()>& fn) {
        // Flushes text buffered earlier to the real output, so that it doesn't land in the
        // capture.
        std::fflush(stdout);
        FILE* f = std::tmpfile();
        int saved = ::dup(STDOUT_FILENO);
        ::dup2(fileno(f), STDOUT_FILENO);
        // A throwing fn must not leave standard output pointing at the temporary file. The console
        // is restored and read back first, then the exception goes on to the caller, which
        // EXPECT_THROW relies on.
        try {
            fn();
        } catch (...) {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
            readBack(f);
            throw;
        }
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        readBack(f);
    }
    std::string console;

private:
    // The duplicated descriptor shares its file offset with f, so after the writes the position is
    // at the end and has to be rewound. The old console text is cleared, so counts cover the
    // latest call alone, and fclose also deletes the temporary file.
    void readBack(FILE* f) {
        std::rewind(f);
        console.clear();
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) console.append(buf, n);
        std::fclose(f);
    }
    // Duplicate of the real standard input, or -1 until feed is first called.
    int savedIn_ = -1;
};

// Answers are trimmed but compared with case. In "\nGuest\nGUEST \nUSER\n" the blank line and
// "Guest" are refused, "GUEST " matches once trimmed, and "USER" is not needed.
TEST_F(Typed, MenusRepeatUntilAnExactAnswer) {
    const std::vector<std::string> envs{"DEV", "QA"};
    struct Case {
        const std::vector<std::string>& options;
        std::string input, answer;
        size_t refusals;
    } cases[] = {
        {RoleOptions(), "admin\n  ADMIN \t\n", "ADMIN", 1},
        {RoleOptions(), "DEVELOPER", "DEVELOPER", 0},  // a last line without its line feed
        {RoleOptions(), "\nGuest\nGUEST \nUSER\n", "GUEST", 2},
        {AlgorithmOptions(), "SHA256WITHRSA\nsha256withrsa\nSHA512WithRSA\n", "SHA512WithRSA", 2},
        {KeySizeOptions(), "4096\n1024\r\n3072\r\n", "3072", 2},
        {envs, "dev\nprod\nQA\n", "QA", 2},
    };
    for (const auto& c : cases) {
        feed(c.input);
        std::string got;
        captured([&] { got = AskMenu(" - Pick one", c.options); });
        EXPECT_EQ(got, c.answer) << c.input;
        EXPECT_EQ(count(console, "[Unavailable option. Please try it again.]"), c.refusals) << console;
        // The question is printed again after each refusal, hence one more time than there are
        // refusals.
        EXPECT_EQ(count(console, "[ - Pick one]"), c.refusals + 1) << console;
    }
}

// Any other answer, a blank line included, counts as no and is not asked again.
TEST_F(Typed, YesIsYOrYesInAnyCase) {
    struct Case {
        const char* input;
        bool yes;
    } cases[] = {{"y\n", true}, {"YES\n", true}, {"  Yes \n", true}, {"yes please\n", false},
                 {"n\n", false}, {"\n", false},   {"ja\n", false}};
    for (const auto& c : cases) {
        feed(c.input);
        bool got = false;
        captured([&] { got = AskYes(" - Sure?"); });
        EXPECT_EQ(got, c.yes) << c.input;
        EXPECT_EQ(count(console, "Unavailable option"), 0u);
    }
}

TEST_F(Typed, DaysOutsideOneToTheLastWritableDayAreAskedAgain) {
    // Seven answers are refused: zero, a negative, a word, a fraction, one day past the limit, a
    // number too big for 64 bits and a blank line. The eighth, " 12 ", is trimmed and taken.
    feed("0\n-30\nten\n1.5\n3650001\n99999999999999999999\n\n 12 \n");
    int64_t days = 0;
    captured([&] { days = AskDays(" - Days"); });
    EXPECT_EQ(days, 12);
    EXPECT_EQ(count(console, "[Unavailable option. Please try it again.]"), 7u) << console;
    EXPECT_EQ(count(console, "[ - Days]"), 8u);

    // The upper limit itself is accepted, while 3650001 was refused above.
    feed("3650000\n");
    captured([&] { days = AskDays(" - Days"); });
    EXPECT_EQ(days, 3650000);
}

// Paths typed at a prompt: absolute as typed, "~" the home folder, anything
// else below the working directory; a directory, an endless file and a file
// beyond the bound are refused with the path.
TEST(PromptFiles, PathsAndWhatCanBeRead) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tq-prompt-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string home = util::USER_MAIN();
    EXPECT_EQ(PromptPath("/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(PromptPath("~"), home);
    EXPECT_EQ(PromptPath("~/keys/a.key"), home + "/keys/a.key");
    EXPECT_EQ(PromptPath("keys/a.key"), util::GetPath() + "/keys/a.key");
    // Only "~" alone or before a slash means the home folder, so "~other" is an ordinary name.
    EXPECT_EQ(PromptPath("~other/a.key"), util::GetPath() + "/~other/a.key");

    test::WriteFile(dir + "/a.key", "key text");
    test::WriteFile(dir + "/big.pem", std::string(kMaxPromptFile + 1, 'x'));
    // Exactly at the bound, which must still be readable. One byte more, as in big.pem, is
    // refused.
    test::WriteFile(dir + "/bound.pem", std::string(kMaxPromptFile, 'x'));
    EXPECT_EQ(ReadText(dir + "/a.key"), "key text");
    EXPECT_EQ(ReadText(dir + "/bound.pem").size(), kMaxPromptFile);
    struct Case {
        std::string answer, error;
    } cases[] = {
        {dir, "\"" + dir + "\" is a directory, not a file."},
        {"/dev/zero", "\"/dev/zero\" is larger than 1048576 bytes, more than any certificate, key or request file."},
        {dir + "/big.pem", "\"" + dir + "/big.pem\" is larger than 1048576 bytes"},
        {dir + "/missing.key", "open " + dir + "/missing.key: No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            ReadText(c.answer);
            ADD_FAILURE() << c.answer;
        } catch (const std::runtime_error& e) {
            // Matches the start of the message only, so a case may leave out the rest, as the one
            // for big.pem does.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

TEST_F(Typed, EndOfInputIsAFailureAtEveryKindOfPrompt) {
    const std::vector<std::function<void()>> prompts{
        [] { Ask(" - Text"); },
        [] { AskSecret(" - Secret"); },
        [] { AskYes(" - Sure?"); },
        [] { AskDays(" - Days"); },
        [] { AskMenu(" - Role", RoleOptions()); },
    };
    for (size_t i = 0; i < prompts.size(); ++i) {
        // The menu has to fail when the input ends after a refusal, where asking again would
        // otherwise never stop.
        feed(i == 4 ? "admin\n" : "");  // a refused answer, then the end
        EXPECT_THROW(captured(prompts[i]), std::runtime_error) << i;
    }
}

TEST_F(Typed, AnswersAreTrimmedAndReadOneLineAtATime) {
    // All three lines sit in one pipe. A prompt that read past its own line feed would leave the
    // next one without its answer.
    feed("  first answer \n\tsecret\t\nthird\n");
    std::string a, b, c;
    captured([&] {
        a = Ask(" - One");
        b = AskSecret(" - Two");
        c = Ask(" - Three");
    });
    EXPECT_EQ(a, "first answer");
    EXPECT_EQ(b, "secret");
    EXPECT_EQ(c, "third");
    EXPECT_NE(console.find("[ - Two]"), std::string::npos);
}

TEST(CertSubmission, IssuerAddressFollowsTheVersion) {
    // Only the leading major version reaches the path, in lower case, and it is appended after any
    // path the base address already has.
    EXPECT_EQ(IssuerURL("https://ca.example", "v1.1beta.mirabel.1720"), "https://ca.example/v1/certs");
    EXPECT_EQ(IssuerURL("http://127.0.0.1:8/base", "V2"), "http://127.0.0.1:8/base/v2/certs");
}

// The expected form is Go's print of a map: keys sorted, strings without quotes, null as <nil> and
// list items parted by spaces.
TEST(CertSubmission, AnswerIsPrintedAsADecodedMap) {
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {R"({"status":"received","id":"a1"})", "map[id:a1 status:received]"},
        {R"({"n":2,"f":1.5,"big":1e21,"ok":true,"none":null})", "map[big:1e+21 f:1.5 n:2 none:<nil> ok:true]"},
        {R"({"o":{"list":[1,"x",[false]]},"e":{}})", "map[e:map[] o:map[list:[1 x [false]]]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(AnswerText(nlohmann::json::parse(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace tq::conf
