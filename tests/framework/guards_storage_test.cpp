// Client-defined storages: the encrypted storages file, records, archive names
// and deletion requests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/client_storage.h"
#include "framework/ctr_cipher.h"
#include "framework/task_secret.h"
#include "guards_test_support.h"
#include "utils/shell_word.h"

using namespace kestrel::module;
using guards_test::to_hex;
using guards_test::write_file;

// Encrypts with kuznyechik-ctr from the gostprov provider, so the openssl installed must offer
// that provider or the ASSERT stops the test.
class ClientStorages : public guards_test::RootTest {
protected:
    // Encrypts `plain` with the openssl command line, as the client agent would,
    // with the agent's counter: "KS", then zeros.
    void write_storages(const std::string& id, const std::string& secret, const std::string& plain) {
        // The secret is written as the first line of the file, followed by a newline.
        write_file(task_secret_path(id), secret + "\n");
        const auto plain_file = root_ / "storages.plain";
        write_file(plain_file, plain);
        const CipherKey key = make_cipher_key(secret);
        // Naming any -provider stops openssl from loading its default provider on its own, so
        // default is listed next to gostprov to keep the built-in algorithms available.
        const std::string command =
            "openssl enc -kuznyechik-ctr -provider gostprov -provider default -K " +
            to_hex(std::string(key.begin(), key.end())) + " -iv 4b53000000000000 -in " +
            kestrel::as_shell_word(plain_file.string()) + " -out " + kestrel::as_shell_word(client_defined_storages_path(id));
        ASSERT_EQ(std::system(command.c_str()), 0);  // NOLINT(cert-env33-c): paths are quoted words
    }
};

// One record per line, with an empty line, a non-JSON line and zero padding; the explicit length
// 134 keeps the zeros and the record after them.
TEST_F(ClientStorages, LoadsTheValidRecordsOfTheFile) {
    write_storages("11", "task secret",
                   std::string("{\"id\":5,\"method\":{\"local-directory\":\"/backups/a b\"}}\n\n"
                               "{\"id\":6,\"method\":{\"s3\":{\"bucket\":\"b\"}}}\n"
                               "garbage line\n"
                               "{\"id\":7,\"method\":{}}\n\0\0{\"id\":8,\"method\":{}}",
                               134));
    ClientDefinedStorageList storages;
    ASSERT_TRUE(load_client_defined_storages("11", storages));
    // Record 8, after the zero bytes, is not loaded, and the garbage line is logged without
    // stopping later lines. S3 keeps its method object as compact JSON text, and an empty method
    // maps to DefaultStorage with an empty value.
    EXPECT_EQ(storages, (ClientDefinedStorageList{{LocalDirectory, 5, "/backups/a b"},
                                                  {S3, 6, "{\"bucket\":\"b\"}"},
                                                  {DefaultStorage, 7, ""}}));
    EXPECT_TRUE(logged("CLient defined methods of access to the storage: 3")) << log();
    EXPECT_TRUE(logged(": json parsing failed: "));
}

// The secret is replaced after encryption, so decryption yields garbage; loading still returns
// true with no entries.
TEST_F(ClientStorages, GarbageOrWrongKeyLoadsNothingAndProceeds) {
    write_storages("12", "right", "{\"id\":5,\"method\":{}}\n");
    write_file(task_secret_path("12"), "wrong\n");
    ClientDefinedStorageList storages;
    EXPECT_TRUE(load_client_defined_storages("12", storages));
    EXPECT_TRUE(storages.empty());
    EXPECT_TRUE(logged("0 methods of access to client defined storage loaded")) << log();
}

// The same list is reused across the steps, each of which changes only the secret file.
TEST_F(ClientStorages, TaskSecretCases) {
    ClientDefinedStorageList storages;
    EXPECT_TRUE(load_client_defined_storages("", storages));
    EXPECT_TRUE(logged("No task id -  client defined storages loading skipped") ||
                logged("No task id - client defined storages loading skipped"));

    // Unlike load_specials, a missing secret file here is reported in the log as well as by the
    // false result.
    EXPECT_FALSE(load_client_defined_storages("13", storages));
    EXPECT_TRUE(logged(": task secret file doesn't exist: " + task_secret_path("13")));

    // An empty first line is logged but not treated as a failure.
    write_file(task_secret_path("13"), "\n");
    EXPECT_TRUE(load_client_defined_storages("13", storages));
    EXPECT_TRUE(logged(": task secret is empty"));

    write_file(task_secret_path("13"), "secret\n");
    EXPECT_TRUE(load_client_defined_storages("13", storages)) << "no storages file: no storages";
    EXPECT_TRUE(storages.empty());
}

class ClientStorageRecord : public guards_test::RootTest {};

// Among the method's keys, an unknown one like "other" is ignored when a known one is present. An
// unknown method alone, a string id, a missing id, a non-object method, an id above 2147483647, a
// non-object line and truncated JSON are all refused.
TEST_F(ClientStorageRecord, Lines) {
    struct Case {
        const char* line = nullptr;
        bool result = false;
        ClientDefinedStorageInfo info;
    };
    const Case cases[] = {
        {R"({"id":1,"method":{"local-directory":"/d"}})", true, {LocalDirectory, 1, "/d"}},
        {R"({"id":2,"method":{"other":1,"s3":{"k":"v"}}})", true, {S3, 2, R"({"k":"v"})"}},
        {R"({"id":3,"method":{}})", true, {DefaultStorage, 3, ""}},
        {R"({"id":4,"method":{"ftp":"x"}})", false, {}},
        {R"({"id":"5","method":{}})", false, {}},
        {R"({"method":{}})", false, {}},
        {R"({"id":6,"method":"local"})", false, {}},
        {R"({"id":99999999999,"method":{}})", false, {}},
        {R"([1])", false, {}},
        {R"({"id":)", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ClientDefinedStorageInfo info;
        EXPECT_EQ(split_client_defined_storage_record(c.line, info), c.result);
        // The record is compared only for accepted lines; what a refused line leaves in info is
        // not checked.
        if (c.result) EXPECT_TRUE(info == c.info);
    }
}

// The format is type:id@name. The split is at the first '@', so "a@b" stays whole as the name; an
// empty name, an unknown type, an empty id, a missing '@' or a missing ':' are refused.
TEST_F(ClientStorageRecord, ArchiveNames) {
    struct Case {
        const char* text;
        bool result;
        int type;
        int id;
        const char* name;
    };
    const Case cases[] = {
        {"local-directory:5@/backups/x", true, LocalDirectory, 5, "/backups/x"},
        {"default:3@archive", true, DefaultStorage, 3, "archive"},
        {"s3:12@bucket/key", true, S3, 12, "bucket/key"},
        {"default:2@a@b", true, DefaultStorage, 2, "a@b"},
        {"s3:1@", false, 0, 0, ""},
        {"ftp:1@x", false, 0, 0, ""},
        {"local-directory:@x", false, 0, 0, ""},
        {"local-directory:5", false, 0, 0, ""},
        {"default", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ClientDefinedArchiveInfo info;
        // ASSERT ends the loop at the first wrong result, so the rows after a mismatch go
        // unchecked.
        ASSERT_EQ(split_client_defined_archive_name(c.text, info), c.result);
        if (!c.result) continue;
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.id, c.id);
        EXPECT_EQ(info.name, c.name);
    }
}

class DeletionRequest : public guards_test::RootTest {};

// Entries with empty values are skipped and each accepted entry is logged with its key. Deletion
// is not supported, yet the call returns true after logging a warning for each item.
TEST_F(DeletionRequest, ParsesReportsAndRefuses) {
    ClientDefinedArchiveItems items;
    ASSERT_TRUE(parse_json_of_client_defined_storage(R"({"first":"default:3@arch","skip":""})", items));
    EXPECT_EQ(items, (ClientDefinedArchiveItems{{DefaultStorage, "arch"}}));
    EXPECT_TRUE(logged("Key: first, value: default:3@arch"));
    EXPECT_TRUE(delete_from_client_defined_storage(items));
    EXPECT_TRUE(logged("Warning: The module doesn't support deletion from client defined storage"));
    EXPECT_TRUE(logged("Warning: Type: 3 arch"));

    struct Case {
        const char* json;
        const char* message;
    };
    // One bad entry, a non-object document or truncated JSON refuses the whole request.
    const Case refused[] = {
        {R"({"a":"ftp:1@x"})", ": wrong client defined storage type here: ftp:1@x"},
        {R"(["default:3@arch"])", ": json value is not an object"},
        {R"({"a":)", ": json parsing failed: "},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.json);
        clear_log();
        ClientDefinedArchiveItems none;
        EXPECT_FALSE(parse_json_of_client_defined_storage(c.json, none));
        EXPECT_TRUE(logged(c.message)) << log();
    }
}

// The callback is asked about each storage in order and preparation stops at the first refusal, so
// LocalDirectory is never asked; a callback that accepts every type makes preparation succeed.
TEST_F(DeletionRequest, UnsupportedStorageKindStopsThePreparation) {
    const ClientDefinedStorageList storages{{S3, 1, "{}"}, {LocalDirectory, 2, "/d"}};
    std::vector<int> asked;
    EXPECT_FALSE(client_defined_storage_prepare(storages, [&](int type) {
        asked.push_back(type);
        return false;
    }));
    EXPECT_EQ(asked, std::vector<int>{S3});
    EXPECT_TRUE(logged("Info: The module doesn't support client defined storage type: 2"));
    EXPECT_TRUE(client_defined_storage_prepare(storages, [](int) { return true; }));
}
