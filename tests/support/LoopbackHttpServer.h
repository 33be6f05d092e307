// A small HTTP/1.1 server on 127.0.0.1 for tests: fixed routes, recorded
// requests, one thread per connection, every answer closes its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class LoopbackHttpServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        // Extra headers; Content-Length and Connection are always written.
        std::vector<std::pair<std::string, std::string>> headers;
        // Held back this long before the status line is sent; a stop cuts it short.
        std::chrono::milliseconds delay{0};
        // Accept the request and never answer (until the server stops).
        bool neverAnswer = false;
        // After `body`, this many filler bytes made as they are sent, with no
        // Content-Length: the body ends when the connection closes. Lets a test
        // send an endless or huge answer without holding it in memory.
        uint64_t fillerBytes = 0;
    };

    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::string path;    // target before '?'
        std::string query;   // target after '?', empty when none
        // Header names in lower case.
        std::map<std::string, std::string> headers;
    };

    using Handler = std::function<Response(const Request&)>;

    static Response Ok(std::string body);
    static Response Status(int status, std::string body = std::string());
    static Response Redirect(const std::string& location, int status = 302);

    // Starts listening on 127.0.0.1 at a free port; at `listenAddress` when
    // given ("0.0.0.0": every address, also ones added later; only for a
    // network namespace of a test's own). Url and HostAndPort name 127.0.0.1.
    explicit LoopbackHttpServer(const std::string& listenAddress = "127.0.0.1");
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t Port() const { return port; }
    // "127.0.0.1:PORT"
    std::string HostAndPort() const;
    // "http://127.0.0.1:PORT" + target
    std::string Url(const std::string& target) const;

    // A route matches the whole target ("/a?b=c") first, else the path alone ("/a").
    void Route(const std::string& targetOrPath, Response response);
    // Asked when no route matches; without one the answer is 404.
    void Fallback(Handler handler);

    std::vector<Request> Requests() const;
    size_t RequestCount() const;
    // True once at least `count` requests arrived within `timeout`.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // Ends every pending answer and closes the listener; the destructor calls it.
    void Stop();

private:
    void AcceptLoop();
    void Serve(int socket);
    Response Answer(const Request& request);

    int listener = -1;
    uint16_t port = 0;
    std::thread acceptThread;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, Response> routes;
    Handler fallback;
    std::vector<Request> requests;
    std::vector<std::thread> connections;
    std::vector<int> openSockets;
};
