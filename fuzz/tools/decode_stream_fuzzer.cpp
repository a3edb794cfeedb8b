// kiv_decode --stream: each input is a run of lines through one stream decoder over the sample
// database. Oracle: every answer is one line holding one JSON object with a "key" member, and a
// blank line gets none.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_temp.h"
#include "log_capture.h"
#include "msgparser/ze_json_render_cache.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"
#include "tools/kiv_decode/record_decoder.h"

namespace {
KivDecode::StreamDecoder *g_decoder = nullptr;

[[noreturn]] void Fail(const char *what, const std::string &text)
{
    fprintf(stderr, "decode stream oracle: %s: %.300s\n", what, text.c_str());
    abort();
}

void CheckAnswer(const std::string &line, const std::string &out)
{
    if (out.empty()) {
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            Fail("a line that is not blank got no answer", line);
        }
        return;
    }
    if (out.find('\n') != std::string::npos) {
        Fail("an answer spans lines", out);
    }
    nlohmann::json answer = nlohmann::json::parse(out, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("key")) {
        Fail("an answer is not a JSON object with a key", out);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivPlatform::MuteLog();
    std::string db = KivFuzz::TempDir("decode") + "/chr_msg.db";
    std::string error;
    static ZeJsonRenderCache cache;
    g_decoder = new KivDecode::StreamDecoder(cache, nullptr);
    if (!KivDbGen::BuildDatabase(std::string(KIV_EXAMPLES_DIR) + "/messages.json", db, error) ||
        !g_decoder->Open(db, error)) {
        fprintf(stderr, "decode stream fuzzer: %s\n", error.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        CheckAnswer(line, g_decoder->ProcessLine(line));
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return 0;
}
