// The client-defined storages of a task: one JSON record a line, encrypted
// with the task secret as the client agent writes it, then read by the
// framework.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/client_storage.h"
#include "framework/ctr_cipher.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const std::string task_id = "4711";
    const std::string secret = "fuzz-task-secret";
    const std::array<unsigned char, 2> counter{0x12, 0x34};
    kestrel::fuzz::write_root_file("var/tasks//task_secret_" + task_id, secret + "\n");

    std::string encrypted;
    std::string error;
    if (!kestrel::module::kuznyechik_ctr(kestrel::module::make_cipher_key(secret),
                                         kestrel::module::storages_counter_iv(counter),
                                         kestrel::fuzz::as_text(data, size), encrypted, error))
        std::abort();
    kestrel::fuzz::write_root_file("var/tasks/" + task_id + ".client_defined_storages", encrypted);

    kestrel::module::ClientDefinedStorageList storages;
    if (!kestrel::module::load_client_defined_storages(task_id, counter, storages)) std::abort();
    (void)kestrel::module::client_defined_storage_prepare(storages, [](int type) { return type == 1; });
    return 0;
}
