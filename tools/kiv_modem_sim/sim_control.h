#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_CONTROL_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_CONTROL_H

#include <functional>
#include <map>
#include <string>

#include "sim_transport.h"

namespace KivModemSim {

class ModemSimulator;

// One control command (a JSON object as text) run on sim, and its answer (one JSON line, no
// newline). The commands are a table; README.md lists them.
std::string RunControlLine(ModemSimulator &sim, const std::string &line);

// The control socket: a Unix stream socket, one JSON object per line in, one per line out,
// served on the simulator's loop.
class SimControlServer {
public:
    using LineHandler = std::function<std::string(const std::string &line)>;

    SimControlServer(SimEventLoop &loop, LineHandler handler);
    ~SimControlServer() { Close(); }
    SimControlServer(const SimControlServer &) = delete;
    SimControlServer &operator=(const SimControlServer &) = delete;

    bool Open(const std::string &path, std::string &error);
    // After the loop stopped.
    void Close();

private:
    void OnAccept();
    void OnReadable(int fd);
    void Drop(int fd);

    SimEventLoop &m_loop;
    LineHandler m_handler;
    int m_listenFd = -1;
    std::string m_path;
    std::map<int, std::string> m_inputs; // connection and its unfinished line
};

} // namespace KivModemSim

#endif
