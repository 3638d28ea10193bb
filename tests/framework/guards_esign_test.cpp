// Signature requests, signature files and their verification by openssl and
// by the archiver (a recording stand-in here).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "framework/esign.h"
#include "guards_test_support.h"
#include "utils/process.h"
#include "utils/shell_word.h"

using namespace kestrel::module;
using guards_test::read_file;
using guards_test::to_hex;
using guards_test::write_file;

// Each test gets a fresh P-256 key pair in root_, and bin/ksfd is replaced by a shell script that
// writes each argument on its own line to ksfd.args and exits with the number in ksfd.exit, or 0
// when that file is absent.
class Esign : public guards_test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        std::string output;
        // "&&" derives the public key only when generating the private key succeeded; any nonzero
        // status fails setup with openssl's output.
        ASSERT_EQ(ks_utils_common::execute_command(
                      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + private_key() +
                          " && openssl pkey -in " + private_key() + " -pubout -out " + public_key(),
                      output),
                  0)
            << output;
        // The archiver stand-in records its arguments one per line; its exit
        // code comes from the file "ksfd.exit".
        write_file(root_ / "bin" / "ksfd",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/ksfd.args\"\n"
                   "exit $(cat \"$(dirname \"$0\")/ksfd.exit\" 2>/dev/null || echo 0)\n");
        // Makes the script executable by its owner; this sets the whole permission mask.
        std::filesystem::permissions(root_ / "bin" / "ksfd", std::filesystem::perms::owner_all);
    }

    std::string private_key() const { return (root_ / "private.pem").string(); }
    std::string public_key() const { return (root_ / "public.pem").string(); }

    /// The hexadecimal SHA-256 ECDSA signature of `file`.
    std::string sign(const std::filesystem::path& file) {
        // Every call writes the same signature.bin, so each signature replaces the one before.
        const auto signature = root_ / "signature.bin";
        std::string output;
        EXPECT_EQ(ks_utils_common::execute_command("openssl dgst -sha256 -sign " + private_key() + " -out " +
                                                       signature.string() + " " + kestrel::as_shell_word(file.string()),
                                                   output),
                  0)
            << output;
        return to_hex(read_file(signature));
    }
};

TEST_F(Esign, RequestJson) {
    std::string name = "n", archive = "a", snapshot = "s";
    ASSERT_TRUE(parse_esign_json(R"({"archive_name":"local-directory:1@/b/x","archive_sign":"0a0b","snapshot_sign":"ff"})",
                                 name, archive, snapshot));
    EXPECT_EQ(name, "local-directory:1@/b/x");
    EXPECT_EQ(archive, "0a0b");
    EXPECT_EQ(snapshot, "ff");
    // The outputs were preset to non-empty values, so an empty archive shows a missing member
    // overwrites the old text.
    ASSERT_TRUE(parse_esign_json(R"({"archive_name":"x"})", name, archive, snapshot));
    EXPECT_EQ(archive, "") << "a missing member gives an empty text";

    struct Case {
        const char* json;
        const char* message;
    };
    // Each refusal returns false and logs a message containing the given text; for broken json
    // only the prefix is checked, since the parser's own detail follows it.
    const Case refused[] = {
        {"{}", ": json object value is empty"},
        {"[1]", ": json value is not an object"},
        {"{\"archive_name\":", ": json parsing failed: "},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.json);
        // Clearing the log makes each row's check see only its own messages.
        clear_log();
        EXPECT_FALSE(parse_esign_json(c.json, name, archive, snapshot));
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(Esign, SignatureFileHoldsTheBytes) {
    const auto path = root_ / "sig";
    write_file(path, "previous longer content");
    // Pairs are read in turn: "0a" gives 0x0a, "FF" gives 0xff (upper case accepted), "zz" is
    // skipped, "10" gives 0x10; the longer old content must not remain, so the file is truncated.
    ASSERT_TRUE(write_esign("0aFFzz10", path.string()));
    EXPECT_EQ(read_file(path), std::string("\x0a\xff\x10", 3)) << "pairs that do not parse are skipped";
    // A missing parent directory makes write_esign return false and log the path it could not
    // create.
    EXPECT_FALSE(write_esign("00", (root_ / "missing" / "sig").string()));
    EXPECT_TRUE(logged(": can't create: " + (root_ / "missing" / "sig").string()));
}

TEST_F(Esign, OpensslCheckTakesOutsideNamesLiterally) {
    // A name that a shell would split or expand.
    const auto file = root_ / "snap shot '$(touch pwned)'.meta";
    write_file(file, "snapshot contents");
    const auto signature = root_ / "sig 1";
    ASSERT_TRUE(write_esign(sign(file), signature.string()));

    // With true as the last argument the check is done by openssl and logged as a verification
    // line naming the file; with false the archiver is run instead, as the next test shows.
    EXPECT_TRUE(check_filename_by_esing(public_key(), "sha256", signature.string(), file.string(), true)) << log();
    EXPECT_TRUE(logged("Verification of: '" + file.string() + "': [ ok ]"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "pwned"));

    // New content changes the digest, so the same signature must now fail.
    write_file(file, "tampered");
    EXPECT_FALSE(check_filename_by_esing(public_key(), "sha256", signature.string(), file.string(), true));
    EXPECT_TRUE(logged(": Verification of: '" + file.string() + "': [ failed ]"));

    // A digest name could otherwise smuggle in an option such as -out=<file>.
    EXPECT_FALSE(check_filename_by_esing(public_key(), "sha256 -out=" + (root_ / "x").string(), signature.string(),
                                         file.string(), true));
    // Verification must fail and no file may be created from the extra text.
    EXPECT_FALSE(std::filesystem::exists(root_ / "x"));
}

TEST_F(Esign, ArchiveCheckRunsTheArchiverWithOneWordPerValue) {
    // The expected argument list shows each value arriving unchanged as its own argument, in the
    // order -n archive, -g signature, --verify, --public-key key, despite the space, semicolon and
    // quotes.
    const std::string archive = "/backups/a b;echo x";
    ASSERT_TRUE(check_filename_by_esing("key 'k'", "sha256", "/tasks/sig", archive, false));
    EXPECT_EQ(read_file(root_ / "bin" / "ksfd.args"),
              "-n\n/backups/a b;echo x\n-g\n/tasks/sig\n--verify\n--public-key\nkey 'k'\n");
    // A nonzero archiver exit makes the check fail.
    write_file(root_ / "bin" / "ksfd.exit", "1");
    EXPECT_FALSE(check_filename_by_esing("k", "sha256", "/tasks/sig", archive, false));
}

TEST_F(Esign, VerificationVerdicts) {
    const auto snapshot = root_ / "backup.snapshot";
    write_file(snapshot, "snapshot");
    const std::string good = sign(snapshot);
    // The fields are the esign json (filled per row), the task id "77", the public key, the digest
    // name and the snapshot path.
    EsignRequest request{"", "77", public_key(), "sha256", snapshot.string()};

    struct Case {
        const char* name;
        std::string snapshot_sign;
        const char* archiver_exit;
        const char* verdict;
    };
    // "snapshot forged" replaces the first signature byte with 00 so openssl rejects it, and
    // "archive refused" makes the archiver exit 1; either gives "Wrong status", yet the call still
    // returns true because verification was carried out.
    const Case cases[] = {
        {"both good", good, "0", "VERIFICATION RESULT:Trusted\n"},
        {"snapshot forged", "00" + good.substr(2), "0", "VERIFICATION RESULT:Wrong status\n"},
        {"archive refused", good, "1", "VERIFICATION RESULT:Wrong status\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root_ / "bin" / "ksfd.exit", c.archiver_exit);
        request.esign = R"({"archive_name":"local-directory:4@/backups/arch","archive_sign":"0102","snapshot_sign":")" +
                        c.snapshot_sign + "\"}";
        std::ostringstream out;
        ASSERT_TRUE(verify_in_client_defined_storage(request, out)) << log();
        EXPECT_EQ(out.str(), c.verdict);
        // The signature files named from the task id are removed after every run, whatever the
        // verdict.
        EXPECT_FALSE(std::filesystem::exists(esign_file_path("77", ".archive.sign")));
        EXPECT_FALSE(std::filesystem::exists(esign_file_path("77", ".snapshot.sign")));
    }
    // The archiver receives the archive path without its "local-directory:4@" prefix, followed by
    // the archive signature file of task 77.
    EXPECT_NE(read_file(root_ / "bin" / "ksfd.args").find("-n\n/backups/arch\n-g\n" + esign_file_path("77", ".archive.sign")),
              std::string::npos);
}

TEST_F(Esign, VerificationThatCannotBeCarriedOut) {
    struct Case {
        const char* esign;
        const char* task_id;
        const char* message;
    };
    // Each row has to be refused before anything runs: json that does not parse, a storage other
    // than local-directory, and a task id containing "..".
    const Case cases[] = {
        {"not json", "1", ": can't parse json: not json"},
        {R"({"archive_name":"s3:1@bucket/a","archive_sign":"00","snapshot_sign":"00"})", "1",
         ": unsupported client defined storage here: s3:1@bucket/a"},
        {R"({"archive_name":"local-directory:1@/a","archive_sign":"00","snapshot_sign":"00"})", "../../escape",
         ": invalid task id: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.esign);
        clear_log();
        std::ostringstream out;
        EXPECT_FALSE(verify_in_client_defined_storage({c.esign, c.task_id, public_key(), "sha256", "/m"}, out));
        EXPECT_EQ(out.str(), "");
        EXPECT_TRUE(logged(c.message)) << log();
    }
    // No refused request may leave a file in the tasks directory, not even the one whose task id
    // points outside it.
    EXPECT_TRUE(std::filesystem::is_empty(tasks()));
}
