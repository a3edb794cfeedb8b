/* Buffered line loop for kiv_decode --stream. */
#include "tools/kiv_decode/stream_pump.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace KivDecode {
namespace {

constexpr size_t READ_CHUNK = 256U * 1024U;
constexpr size_t WRITE_AT = 256U * 1024U;
const char LINE_TOO_LONG[] = "{\"key\":null,\"error\":\"line longer than 4 MiB\"}\n";

// write may take just part of the buffer, so at moves on by what each call took until all of out
// is gone. On success out is emptied for reuse; on failure it keeps its full text, including bytes
// already sent.
bool WriteAll(int fd, std::string &out, std::string &error)
{
    size_t at = 0;
    while (at < out.size()) {
        ssize_t put = write(fd, out.data() + at, out.size() - at);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            error = std::string("cannot write the answers: ") + strerror(errno);
            return false;
        }
        at += static_cast<size_t>(put);
    }
    out.clear();
    return true;
}

// Holds the unfinished line between reads. If a chunk ends in "ab", a line break and "cd", Feed
// finishes "ab" and keeps "cd" in m_line, and the next Feed appends to it.
class LineSplitter {
public:
    LineSplitter(StreamDecoder &decoder, std::string &out) : m_decoder(decoder), m_out(out) {}

    // Takes a piece of input; complete lines are answered into out.
    void Feed(const char *p, const char *end, int outFd, std::string &error, bool &ok)
    {
        while (p < end && ok) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *stop = nl != nullptr ? nl : end;
            Keep(p, static_cast<size_t>(stop - p));
            p = stop;
            if (nl == nullptr) {
                break;
            }
            ++p;
            Finish();
            // Answers can outgrow the input that caused them, so a chunk of many short lines is
            // written out in parts instead of piling up in memory.
            if (m_out.size() >= WRITE_AT) {
                ok = WriteAll(outFd, m_out, error);
            }
        }
    }

    // The last line, when the input does not end with a line break.
    void End()
    {
        // Keep empties m_line for an over-long line, so m_tooLong has to be tested too, or such a
        // last line would go unanswered.
        if (!m_line.empty() || m_tooLong) {
            Finish();
        }
    }

private:
    void Keep(const char *p, size_t n)
    {
        if (m_tooLong) {
            return;
        }
        // Tested before appending, so m_line stays within the limit: 4194304 bytes pass, while
        // 4194000 held plus 400 new ones make 4194400 and mark the line. What follows is dropped
        // up to the line break.
        if (m_line.size() + n > MAX_STREAM_LINE) {
            m_tooLong = true;
            m_line.clear();
            m_line.shrink_to_fit();
            return;
        }
        m_line.append(p, n);
    }

    void Finish()
    {
        if (m_tooLong) {
            m_out += LINE_TOO_LONG;
        } else {
            m_decoder.ProcessLine(m_line, m_out);
        }
        m_line.clear();
        m_tooLong = false;
    }

    StreamDecoder &m_decoder;
    std::string &m_out;
    std::string m_line;
    bool m_tooLong = false;
};

} // namespace

bool PumpStream(int inFd, int outFd, StreamDecoder &decoder, std::string &error)
{
    std::vector<char> chunk(READ_CHUNK);
    std::string out;
    LineSplitter lines(decoder, out);
    bool ok = true;
    while (ok) {
        ssize_t got = read(inFd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = std::string("cannot read the input: ") + strerror(errno);
            std::string unused;
            (void)WriteAll(outFd, out, unused);
            return false;
        }
        if (got == 0) {
            break;
        }
        lines.Feed(chunk.data(), chunk.data() + got, outFd, error, ok);
        // After a failed Feed the && skips this write and leaves the error as it was set.
        ok = ok && WriteAll(outFd, out, error);
    }
    if (!ok) {
        return false;
    }
    lines.End();
    return WriteAll(outFd, out, error);
}

} // namespace KivDecode
