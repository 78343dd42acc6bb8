// The scripted next hop of the relay delivery's tests (see the header): one
// thread accepts, one thread per connection reads lines and answers from the
// script; a stalled session waits until the object is destroyed.
#include "gateway/tests/support/scripted_next_hop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace relaytest {

ScriptedNextHop::ScriptedNextHop() {
    // Every step has an entry from the start, so replyFor always finds one; Reply and ReplyTo
    // overwrite them.
    m_Replies = {{kGreeting, "220 hop"}, {kHelo, "250 hop"}, {kMail, "250 ok"},
                 {kRcpt, "250 ok"},      {kData, "354 go"},  {kEnd, "250 queued"},
                 {kQuit, "221 bye"}};
    m_Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads back
    // which; any failing step throws before the acceptor thread exists.
    if (m_Listener < 0 || bind(m_Listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_Listener, 64) != 0 ||
        getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("scripted next hop: cannot listen");
    m_Port = ntohs(address.sin_port);
    // Started last, once the listener and m_Port are ready.
    m_Acceptor = std::thread([this] { serve(); });
}

ScriptedNextHop::~ScriptedNextHop() {
    // Joining the acceptor first stops m_Threads from growing before it is walked; every loop sees
    // m_Stop within its 50 ms poll, stalled and trickling sessions included.
    m_Stop = true;
    m_Acceptor.join();
    for (std::thread& t : m_Threads) t.join();
    close(m_Listener);
}

void ScriptedNextHop::Reply(Step step, const std::string& reply) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Replies[step] = reply;
}

void ScriptedNextHop::ReplyTo(const std::string& address, const std::string& reply) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_RcptReplies[address] = reply;
}

std::vector<ScriptedNextHop::Session> ScriptedNextHop::Sessions() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Sessions;
}

bool ScriptedNextHop::WaitFor(const std::function<bool(const std::vector<Session>&)>& done,
                              std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(m_Lock);
    // done is checked under m_Lock before the first wait and after each notify; the result is
    // done's last answer, false when bound ran out.
    return m_Recorded.wait_for(lock, bound, [&] { return done(m_Sessions); });
}

std::string ScriptedNextHop::replyFor(Step step, const std::string& argument) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // A per-address RCPT reply wins over the step's reply; with no brackets the argument is empty
    // and the step's reply is used.
    if (step == kRcpt) {
        auto found = m_RcptReplies.find(argument);
        if (found != m_RcptReplies.end())
            return found->second;
    }
    return m_Replies[step];
}

void ScriptedNextHop::serve() {
    while (!m_Stop) {
        pollfd p{m_Listener, POLLIN, 0};
        // The 50 ms poll lets the loop see m_Stop with no connection pending; a failed accept is
        // simply retried.
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_Connections;
        m_Threads.emplace_back([this, fd] { session(fd); });
    }
}

void ScriptedNextHop::session(int fd) {
    size_t index;
    {
        // The slot is kept by index, not reference, because other sessions growing m_Sessions can
        // move it; s is looked up again under the lock each time.
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Sessions.emplace_back();
        index = m_Sessions.size() - 1;
    }
    std::string buffer;
    bool inData = false;
    // Answers one step; false when the session is to end.
    auto answer = [&](Step step, const std::string& argument) {
        std::string reply = replyFor(step, argument);
        if (reply == kDrop)
            return false;
        if (reply == kStall) {
            while (!m_Stop) usleep(20000);
            return false;
        }
        if (reply == kTrickle) {
            while (!m_Stop && send(fd, "2", 1, MSG_NOSIGNAL) == 1) usleep(100000);
            return false;
        }
        reply += "\r\n";
        // Each part between pause markers in a send of its own.
        for (;;) {
            // Splits at the earliest marker of either kind: "250<pause>ok" sends "250", waits 50
            // ms, then sends "ok\r\n"; with no marker left, at is npos and the rest goes out
            // whole.
            size_t shortAt = reply.find(kPause), longAt = reply.find(kLongPause);
            size_t at = std::min(shortAt, longAt);
            std::string part = reply.substr(0, at);
            if (send(fd, part.data(), part.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(part.size()))
                return false;
            if (at == std::string::npos)
                return true;
            bool isLong = at == longAt;
            reply.erase(0, at + strlen(isLong ? kLongPause : kPause));
            usleep(isLong ? 1200000 : 50000);
        }
    };
    bool alive = answer(kGreeting, "");
    while (alive && !m_Stop) {
        // A partial line waits for more bytes, polled 50 ms at a time so m_Stop is seen; a closed
        // or failed connection ends the session.
        size_t end = buffer.find("\r\n");
        if (end == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char chunk[65536];
            ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            buffer.append(chunk, static_cast<size_t>(got));
            continue;
        }
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        // Held across both continue paths; each manual unlock below is matched by a lock before it
        // goes out of scope.
        std::lock_guard<std::mutex> guard(m_Lock);
        Session& s = m_Sessions[index];
        if (inData) {
            if (line == ".") {
                inData = false;
                // Released while answering, because answer calls replyFor, which locks m_Lock, and
                // may sleep, stall or trickle for long.
                m_Lock.unlock();
                alive = answer(kEnd, "");
                m_Lock.lock();
            } else {
                // Data lines are kept with CR LF restored and dot-stuffing left in; the end mark
                // is not stored.
                s.data += line + "\r\n";
                m_Recorded.notify_all();
            }
            continue;
        }
        s.commands.push_back(line);
        m_Recorded.notify_all();
        // Only the first four characters pick the step, compared exactly; any other verb,
        // lowercase ones too, gets the HELO reply.
        std::string verb = line.substr(0, 4);
        Step step = kHelo;
        std::string argument;
        if (verb == "HELO") step = kHelo;
        else if (verb == "MAIL") step = kMail;
        else if (verb == "RCPT") {
            step = kRcpt;
            // The argument lies between the first '<' and the last '>': "RCPT TO:<a@b>
            // NOTIFY=NEVER" gives "a@b".
            size_t open = line.find('<'), close = line.rfind('>');
            if (open != std::string::npos && close != std::string::npos && close > open)
                argument = line.substr(open + 1, close - open - 1);
        } else if (verb == "DATA") step = kData;
        else if (verb == "QUIT") step = kQuit;
        m_Lock.unlock();
        // Looked up again only to see whether DATA got a 3xx reply such as "354 go", which
        // switches to reading data.
        std::string reply = replyFor(step, argument);
        alive = answer(step, argument);
        m_Lock.lock();
        if (step == kData && !reply.empty() && reply[0] == '3')
            inData = true;
        if (step == kQuit)
            alive = false;
    }
    close(fd);
}

}  // namespace relaytest
