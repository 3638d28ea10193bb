// The module specials of a task: the file is encrypted with the task secret
// as the client agent writes it, then read by the framework.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/ctr_cipher.h"
#include "framework/task_params.h"
#include "framework/task_secret.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const std::string task_id = "4711";
    const std::string secret = "fuzz-task-secret";
    const std::string counter(16, '\x01');
    kestrel::fuzz::write_root_file("var/tasks//task_secret_" + task_id, secret + "\n");

    std::string encrypted;
    std::string error;
    if (!kestrel::module::camellia256_ctr(kestrel::module::make_cipher_key(secret), counter,
                                          kestrel::fuzz::as_text(data, size), encrypted, error))
        std::abort();
    kestrel::fuzz::write_root_file("var/tasks/module_specials_" + task_id, encrypted);

    kestrel::module::ModuleSpecials specials;
    if (!kestrel::module::load_specials(task_id, "", counter, specials)) std::abort();
    std::string value;
    (void)kestrel::module::find_special_param(specials.values, "script_before", value);
    return 0;
}
