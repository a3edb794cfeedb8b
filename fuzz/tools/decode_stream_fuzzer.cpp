// kiv_decode --stream: each input is a run of lines through one stream decoder over the sample
// database. Oracles: every answer is one line holding one JSON object with a "key" member, a
// blank line gets none, and a record the stream renders renders alike through the one-record path
// (kiv_decode --key --hex), whose filter and cache-flag lookups run beside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_temp.h"
#include "log_capture.h"
#include "msgparser/ze_json_render_cache.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"
#include "tools/kiv_decode/decode_text.h"
#include "tools/kiv_decode/record_decoder.h"

namespace {
KivDecode::StreamDecoder *g_decoder = nullptr;
KivDecode::RecordDecoder *g_single = nullptr;

[[noreturn]] void Fail(const char *what, const std::string &text)
{
    fprintf(stderr, "decode stream oracle: %s: %.300s\n", what, text.c_str());
    abort();
}

// Checks one line's answer in two stages: its shape first, then, if the line holds a readable key
// and hex, its rendering against g_single's for the same record.
void CheckAnswer(const std::string &line, const std::string &out)
{
    if (out.empty()) {
        // Input is split at '\n' only, so a CRLF line arrives with its '\r', which has to count as
        // blank.
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            Fail("a line that is not blank got no answer", line);
        }
        return;
    }
    if (out.find('\n') != std::string::npos) {
        Fail("an answer spans lines", out);
    }
    // With exceptions off, a parse failure gives a discarded value instead of a throw, so bad
    // output reaches Fail.
    nlohmann::json answer = nlohmann::json::parse(out, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("key")) {
        Fail("an answer is not a JSON object with a key", out);
    }
    nlohmann::json in = nlohmann::json::parse(line, nullptr, false);
    uint64_t key = 0;
    std::string error;
    std::vector<uint8_t> bytes;
    // Malformed requests end here with only the answer's shape checked. A line that isn't JSON
    // parses to a discarded value, which fails is_object() before any member is read.
    if (!in.is_object() || !in.contains("key") || !in["key"].is_string() || !in.contains("hex") ||
        !in["hex"].is_string() || !KivDbGen::ParseKeyArg(in["key"].get<std::string>(), key, error) ||
        !KivDecode::ParseHex(in["hex"].get<std::string>(), bytes, error)) {
        return;
    }
    unsigned int filter = 0;
    bool cacheFlag = false;
    (void)g_single->Filter(key, filter, error);
    (void)g_single->CacheFlag(key, cacheFlag, error);
    std::string text;
    KivDecode::RenderResult result = g_single->Render(key, bytes, text, error);
    // The comparison runs one way: answers with a null or absent "json", or marked "lossy", are
    // not held against the one-record path.
    bool streamRendered = answer.contains("json") && !answer["json"].is_null() && !answer.contains("lossy");
    // Parsed values are compared, so spacing and member order make no difference.
    if (streamRendered && (result != KivDecode::RenderResult::TEXT ||
                           nlohmann::json::parse(text, nullptr, false) != answer["json"])) {
        Fail("the stream and the one-record path render a record differently", line);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivPlatform::MuteLog();
    std::string db = KivFuzz::TempDir("decode") + "/chr_msg.db";
    std::string error;
    // Static, so that the cache outlives this call: g_decoder is built on it and serves every
    // later input.
    static ZeJsonRenderCache cache;
    g_decoder = new KivDecode::StreamDecoder(cache, nullptr);
    // The order matters: Open reads the file that BuildDatabase has just written, and || skips it
    // if the build failed.
    if (!KivDbGen::BuildDatabase(std::string(KIV_EXAMPLES_DIR) + "/messages.json", db, error) ||
        !g_decoder->Open(db, error)) {
        fprintf(stderr, "decode stream fuzzer: %s\n", error.c_str());
        abort();
    }
    g_single = new KivDecode::RecordDecoder(db, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    // With <=, text after the last '\n' is still a line, even when empty: "a\n" gives "a", then at
    // = 2 = size gives "". Empty input gives one blank line.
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
