/*
 * A test HTTP server in which the constructor binds a listening socket and starts AcceptLoop, and
 * AcceptLoop starts one Serve thread per accepted connection. Serve reads and parses the request
 * head, records the request, asks Answer for a route, the fallback or a 404, then writes the reply
 * and closes the socket. The routes, fallback, recorded requests, threads, open sockets and the
 * stopping flag are all shared under `lock`, and `changed` wakes both WaitForRequests and answers
 * that are held back. Stop sets `stopping`, shuts every socket down and joins the threads.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace {

// Used only for the status line; a code not listed gets a generic phrase, so 418 is sent as "418
// Status".
const char* ReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a peer that has already
// closed produce an error instead of a SIGPIPE that would kill the test process. It returns false
// on an error or on a zero-byte send.
bool SendAll(int socket, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips only spaces and tabs, so " \tabc \t" becomes "abc" and a value that is all blanks becomes
// empty.
std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

LoopbackHttpServer::Response LoopbackHttpServer::Ok(std::string body)
{
    Response response;
    response.body = std::move(body);
    return response;
}

LoopbackHttpServer::Response LoopbackHttpServer::Status(int status, std::string body)
{
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// No body is set, so the reply carries the Location header and "Content-Length: 0".
LoopbackHttpServer::Response LoopbackHttpServer::Redirect(const std::string& location, int status)
{
    Response response;
    response.status = status;
    response.headers.emplace_back("Location", location);
    return response;
}

LoopbackHttpServer::LoopbackHttpServer(const std::string& listenAddress)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // inet_pton returns 1 only for a valid dotted IPv4 address; anything else throws before a
    // socket exists.
    if (::inet_pton(AF_INET, listenAddress.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + listenAddress);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw std::runtime_error("socket failed");
    // Port 0 makes the kernel choose a free port, which getsockname then reads back into
    // `address`.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    // The thread starts last, after `listener` and `port` are set, because AcceptLoop uses the
    // listener at once.
    acceptThread = std::thread(&LoopbackHttpServer::AcceptLoop, this);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    Stop();
}

std::string LoopbackHttpServer::HostAndPort() const
{
    return "127.0.0.1:" + std::to_string(port);
}

std::string LoopbackHttpServer::Url(const std::string& target) const
{
    return "http://" + HostAndPort() + target;
}

void LoopbackHttpServer::Route(const std::string& targetOrPath, Response response)
{
    std::lock_guard<std::mutex> guard(lock);
    // A second call with the same key replaces the earlier response. Answer copies the stored
    // response on each match, so one route serves every request.
    routes[targetOrPath] = std::move(response);
}

void LoopbackHttpServer::Fallback(Handler handler)
{
    std::lock_guard<std::mutex> guard(lock);
    // Answer copies the handler under the lock and calls it outside the lock.
    fallback = std::move(handler);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::Requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

size_t LoopbackHttpServer::RequestCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests.size();
}

bool LoopbackHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked once at the start and again on each notify from Serve, so the call
    // returns true at once if enough requests already arrived.
    return changed.wait_for(guard, timeout, [&] { return requests.size() >= count; });
}

void LoopbackHttpServer::Stop()
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Because of this flag, a second call, such as the destructor's after an explicit Stop,
        // does nothing.
        if (stopping) return;
        stopping = true;
        // Wakes the accept and every blocked read.
        ::shutdown(listener, SHUT_RDWR);
        for (int socket : openSockets) ::shutdown(socket, SHUT_RDWR);
    }
    // Wakes Serve threads that wait on a delay or on neverAnswer, so they see `stopping` and send
    // nothing.
    changed.notify_all();
    // The accept thread is joined first so that no new connection thread can be added after
    // `connections` is taken.
    if (acceptThread.joinable()) acceptThread.join();
    {
        std::lock_guard<std::mutex> guard(lock);
        finished.swap(connections);
    }
    // The joins happen outside the lock because each Serve thread takes the lock before it ends.
    for (auto& thread : finished) thread.join();
    ::close(listener);
}

void LoopbackHttpServer::AcceptLoop()
{
    for (;;) {
        // After Stop shuts the listener down, accept4 returns, and the check below ends the loop.
        int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            // Closes a connection that was accepted in the race with Stop.
            if (socket >= 0) ::close(socket);
            return;
        }
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Recorded under the lock so that Stop can shut this socket down and join its thread.
        openSockets.push_back(socket);
        connections.emplace_back(&LoopbackHttpServer::Serve, this, socket);
    }
}

LoopbackHttpServer::Response LoopbackHttpServer::Answer(const Request& request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = routes.find(request.target);
        // The full target is tried before the path. For "/a?b=c", a route for "/a" is used only
        // when no route for "/a?b=c" exists.
        if (it == routes.end()) it = routes.find(request.path);
        if (it != routes.end()) return it->second;
        handler = fallback;
    }
    if (handler) return handler(request);
    return Status(404, "not found");
}

void LoopbackHttpServer::Serve(int socket)
{
    std::string head;
    char buffer[4096];
    // Reads only the request head, up to the blank line or 64 KiB. A request body is never read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }

    Request request;
    // The head is incomplete when the peer closed before the blank line or the 64 KiB cap was
    // reached. Such a connection is closed without a reply or a record.
    bool complete = head.find("\r\n\r\n") != std::string::npos;
    if (complete) {
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        size_t firstSpace = requestLine.find(' ');
        // "GET /a?b=c HTTP/1.1" gives method "GET", target "/a?b=c", path "/a" and query "b=c".
        size_t secondSpace = requestLine.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
            complete = false;
        } else {
            request.method = requestLine.substr(0, firstSpace);
            request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
            size_t question = request.target.find('?');
            request.path = request.target.substr(0, question);
            if (question != std::string::npos) request.query = request.target.substr(question + 1);
            size_t position = lineEnd + 2;
            for (;;) {
                size_t end = head.find("\r\n", position);
                // An empty line ends the headers.
                if (end == std::string::npos || end == position) break;
                const std::string line = head.substr(position, end - position);
                size_t colon = line.find(':');
                // Lines without a colon are ignored. A repeated header name keeps its last value.
                if (colon != std::string::npos)
                    request.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
                position = end + 2;
            }
        }
    }

    if (complete) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // The request is recorded before the answer so that WaitForRequests also counts
            // requests whose answer is delayed or never sent.
            requests.push_back(request);
        }
        changed.notify_all();
        Response response = Answer(request);
        bool stopped = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            if (response.neverAnswer) {
                changed.wait(guard, [&] { return stopping; });
                stopped = true;
            } else if (response.delay.count() > 0) {
                // wait_for returns true only when `stopping` became true, which cuts the delay
                // short and skips the reply.
                stopped = changed.wait_for(guard, response.delay, [&] { return stopping; });
            }
        }
        if (!stopped) {
            std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                              ReasonPhrase(response.status) + "\r\n";
            for (const auto& header : response.headers) out += header.first + ": " + header.second + "\r\n";
            // With filler bytes there is no Content-Length, so the client reads the body until the
            // connection closes.
            if (response.fillerBytes == 0) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            out += "Connection: close\r\n\r\n";
            // A HEAD reply keeps the Content-Length of the body but sends no body.
            if (request.method != "HEAD") out += response.body;
            bool sending = SendAll(socket, out);
            const std::string filler(64 * 1024, ' ');
            for (uint64_t left = response.fillerBytes; sending && left > 0 && request.method != "HEAD";) {
                // Sent in 64 KiB pieces. For fillerBytes 100000 the pieces are 65536 and then
                // 34464 bytes, and `stopping` is checked after each piece.
                const size_t part = left < filler.size() ? static_cast<size_t>(left) : filler.size();
                sending = SendAll(socket, filler.substr(0, part));
                left -= part;
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) break;
            }
        }
    }

    // The lock keeps Stop from shutting down this descriptor after it is closed and its number
    // possibly reused.
    std::lock_guard<std::mutex> guard(lock);
    ::shutdown(socket, SHUT_WR);
    ::close(socket);
    openSockets.erase(std::remove(openSockets.begin(), openSockets.end(), socket), openSockets.end());
}
