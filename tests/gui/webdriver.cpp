/*
 * Starts WebKitWebDriver and talks to it in JSON over plain loopback HTTP. A Session method goes
 * through command() to httpRequest(), and unwrap() turns the answer into either its value or an
 * error text, so failures come back as std::expected and not as exceptions. Each request has a
 * connection of its own, and the state between requests is just the port and the session id. A
 * Session has to end before the WebDriverProcess it talks to, because its destructor still sends a
 * request.
 */
#include "webdriver.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vonelo::testing::gui {
namespace {

using Clock = std::chrono::steady_clock;

// The W3C WebDriver standard fixes this member name for element references; findElement() reads
// the reference from under it.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// Longer than any script or load the suite waits for, shorter than the test's own time-out.
constexpr std::chrono::seconds kCommandLimit{90};

// Owns one descriptor, so the many early returns below all close it. Copying is ruled out because
// two owners would close the same number twice; a negative descriptor is held but not closed.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Port and address go in network byte order. Port 0 is for bind(), where it lets the kernel
// choose.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Never negative, because poll() takes a negative time-out as waiting without end. A deadline
// already passed gives 0, which makes poll() look once and return.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Expects a non-blocking socket: connect() then returns at once with EINPROGRESS, and the waiting
// is done by poll(), which can keep to the deadline.
std::expected<void, std::string> connectBefore(int fd, std::uint16_t port, Clock::time_point deadline) {
    auto address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return {};
    if (errno != EINPROGRESS)
        return std::unexpected(std::string("connect: ") + std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) != 1)
        return std::unexpected("connect: timed out");
    // A refused connection makes the socket writable too, so poll() alone does not tell success;
    // the outcome is in SO_ERROR.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
        return std::unexpected(std::string("connect: ") + std::strerror(error));
    return {};
}

// Undoes "Transfer-Encoding: chunked"; nothing when the framing is broken.
std::optional<std::string> dechunk(std::string_view body) {
    // For "4\r\nabcd\r\n0\r\n\r\n" the first round reads size 4, appends "abcd" and drops six
    // bytes; the second reads size 0 and returns "abcd". What follows the zero chunk is ignored.
    std::string out;
    while (true) {
        auto lineEnd = body.find("\r\n");
        if (lineEnd == std::string_view::npos)
            return std::nullopt;
        std::size_t size = 0;
        try {
            // Sizes are hexadecimal, so "1a" is 26. The conversion stops at the first other
            // character, which skips a chunk extension after ";", and throws when there is no
            // digit at all.
            size = std::stoul(std::string(body.substr(0, lineEnd)), nullptr, 16);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        body.remove_prefix(lineEnd + 2);
        if (size == 0)
            return out;
        // The size counts the data alone; the 2 is for the CRLF that closes the chunk.
        if (body.size() < size + 2)
            return std::nullopt;
        out.append(body.substr(0, size));
        body.remove_prefix(size + 2);
    }
}

std::string lower(std::string text) {
    // std::tolower() is undefined for negative values, which a plain char can have, hence the cast
    // to unsigned char.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Sends one request and reads until the other side closes. The limit becomes a single deadline
// shared by connecting, sending and receiving, so slow steps do not add up beyond it. A status
// such as 404 is still a response here; only unwrap() makes an error of it.
std::expected<HttpResponse, std::string> httpRequest(std::uint16_t port, const std::string& method,
                                                     const std::string& target, const std::string& body,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0)
        return std::unexpected(std::string("socket: ") + std::strerror(errno));
    if (auto connected = connectBefore(socket.fd(), port, deadline); !connected)
        return std::unexpected(connected.error());

    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nAccept: application/json\r\n";
    // GET and DELETE go out without a body, even if the caller passed one.
    if (method != "GET" && method != "DELETE")
        request += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    if (method != "GET" && method != "DELETE")
        request += body;

    std::string_view pending = request;
    while (!pending.empty()) {
        pollfd p{socket.fd(), POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) != 1)
            return std::unexpected(method + " " + target + ": timed out sending");
        // May take only part of the request; the loop goes on with the rest. MSG_NOSIGNAL turns a
        // connection closed by the other side into an error here instead of a SIGPIPE that would
        // end the test process.
        auto sent = ::send(socket.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return std::unexpected(std::string("send: ") + std::strerror(errno));
        if (sent > 0)
            pending.remove_prefix(static_cast<std::size_t>(sent));
    }

    std::string answer;
    while (true) {
        pollfd p{socket.fd(), POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) != 1)
            return std::unexpected(method + " " + target + ": no answer in time");
        char buffer[16384];
        auto got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        // The request asked for "Connection: close", so the end of the stream marks the end of the
        // answer and Content-Length is not consulted.
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return std::unexpected(std::string("recv: ") + std::strerror(errno));
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }

    auto headEnd = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0)
        return std::unexpected("malformed answer: " + answer.substr(0, 80));
    // Must come before the splitting below, which relies on a real position.
    if (headEnd == std::string::npos)
        return std::unexpected("answer without an end of headers");
    HttpResponse response;
    // The prefix checked above is 9 characters long, so the number starts there: "HTTP/1.1 200 OK"
    // gives 200.
    response.status = std::atoi(answer.c_str() + 9);
    // Header names may come in any case, so the search is done on a lowered copy. It holds the
    // head alone, so text in the body cannot match, while the body itself keeps its case.
    const std::string head = lower(answer.substr(0, headEnd));
    response.body = answer.substr(headEnd + 4);
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        auto whole = dechunk(response.body);
        if (!whole)
            return std::unexpected("malformed chunked answer");
        response.body = std::move(*whole);
    }
    return response;
}

// Binds to port 0 and asks which port the kernel chose. The socket closes on return, which leaves
// the port for the caller to use but does not reserve it. 0 means failure.
std::uint16_t freeLoopbackPort() {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Tries a connection about every 20 ms, with a new socket each time, and closes it again as soon
// as one is accepted. With a limit of zero nothing is tried and the answer is false.
bool waitForListener(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto address = loopback(port);
        if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Returns only once the driver accepts connections, so Session::create() can follow directly. The
// port in --port is the driver's own; targetPort is the one it is told to reach the browser on.
std::expected<WebDriverProcess, std::string> WebDriverProcess::start(std::uint16_t targetPort,
                                                                     const std::filesystem::path& log) {
    const std::uint16_t port = freeLoopbackPort();
    if (port == 0)
        return std::unexpected("no free loopback port");
    // Appending keeps what is already in the log when another driver is started with the same
    // file.
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    platform::SpawnOptions options;
    options.executable = "/usr/bin/WebKitWebDriver";
    options.arguments = {"--port=" + std::to_string(port), "--host=local",
                         "--target=127.0.0.1:" + std::to_string(targetPort)};
    options.outputFd = logFd;
    auto child = platform::ChildProcess::spawn(options);
    if (logFd >= 0)
        ::close(logFd);
    if (!child)
        return std::unexpected("WebKitWebDriver: " + child.error());
    // Wrapped before the wait, so that giving up on a driver that never listens runs the
    // destructor, which stops the process.
    WebDriverProcess driver(std::move(*child), port);
    if (!waitForListener(port, std::chrono::seconds(20)))
        return std::unexpected("WebKitWebDriver never listened on its port");
    return driver;
}

// Asks the driver to end first and kills it only if it is still there after 10 seconds. Both waits
// are bounded, so tearing down cannot hang on it.
WebDriverProcess::~WebDriverProcess() {
    if (child_ && child_->isRunning()) {
        child_->terminate();
        if (!child_->waitFor(std::chrono::seconds(10))) {
            child_->kill();
            child_->waitFor(std::chrono::seconds(10));
        }
    }
}

namespace {

// The "value" of a WebDriver answer, or its error as "<error>: <message>".
Result unwrap(const std::expected<HttpResponse, std::string>& response) {
    if (!response)
        return std::unexpected(response.error());
    Json parsed = Json::parse(response->body, nullptr, false);
    // An answer that is not WebDriver's JSON is reported whole, with its status, since there is no
    // error member to quote.
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
        return std::unexpected("HTTP " + std::to_string(response->status) + ": " + response->body);
    const Json& value = parsed["value"];
    // A 404 with error "no such element" and message "gone" becomes "no such element: gone". The
    // error member counts with status 200 as well, so a script must not return an object that has
    // one.
    if (response->status != 200 || (value.is_object() && value.contains("error"))) {
        std::string text = value.is_object() ? value.value("error", std::string("error")) : "error";
        if (value.is_object() && value.contains("message") && value["message"].is_string())
            text += ": " + value["message"].get<std::string>();
        return std::unexpected(text);
    }
    return value;
}

} // namespace

std::expected<Session, std::string> Session::create(std::uint16_t driverPort, const Json& capabilities) {
    Json body = {{"capabilities", capabilities}};
    auto value = unwrap(httpRequest(driverPort, "POST", "/session", body.dump(), kCommandLimit));
    if (!value)
        return std::unexpected(value.error());
    // contains() is false for anything but an object, so a value of another kind ends here too.
    if (!value->contains("sessionId") || !(*value)["sessionId"].is_string())
        return std::unexpected("no session id in " + value->dump());
    // The browser's name is optional and stays empty when the driver does not give it.
    std::string name;
    if (value->contains("capabilities") && (*value)["capabilities"].is_object())
        name = (*value)["capabilities"].value("browserName", std::string());
    return Session(driverPort, (*value)["sessionId"].get<std::string>(), std::move(name));
}

// A moved-from string may still hold its text. Without the clear, the destructor of the old object
// would delete the session that the new one now owns.
Session::Session(Session&& other) noexcept
    : port_(other.port_), id_(std::move(other.id_)), browserName_(std::move(other.browserName_)) {
    other.id_.clear();
}

// An empty id marks a moved-from object with nothing to delete. The result is dropped, since a
// destructor has no way to return it.
Session::~Session() {
    if (!id_.empty())
        (void)httpRequest(port_, "DELETE", "/session/" + id_, "", std::chrono::seconds(20));
}

// The path is relative to the session, "" being the session itself. A null body is sent as no text
// at all, not as the word "null".
Result Session::command(const std::string& method, const std::string& path, const Json& body) {
    return unwrap(httpRequest(port_, method, "/session/" + id_ + path, body.is_null() ? "" : body.dump(),
                              kCommandLimit));
}

// The script is the body of a function: it needs a return to give a value, and sees the elements
// of the arguments array as arguments[0] and so on.
Result Session::execute(const std::string& script, const Json& arguments) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", arguments}});
}

// Here the driver waits until the script calls the callback it finds as its last argument, after
// those passed in; a return value does not end the command.
Result Session::executeAsync(const std::string& script, const Json& arguments) {
    return command("POST", "/execute/async", {{"script", script}, {"args", arguments}});
}

Result Session::navigate(const std::string& url) {
    return command("POST", "/url", {{"url", url}});
}

Result Session::currentUrl() {
    return command("GET", "/url", nullptr);
}

// Gives the reference that click() and sendKeys() take. When nothing matches, the driver answers
// with an error, which is passed on as the text from unwrap().
std::expected<std::string, std::string> Session::findElement(const std::string& css) {
    auto value = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!value)
        return std::unexpected(value.error());
    const std::string key(kElementKey);
    if (!value->is_object() || !value->contains(key) || !(*value)[key].is_string())
        return std::unexpected("no element reference in " + value->dump());
    return (*value)[key].get<std::string>();
}

Result Session::click(const std::string& element) {
    // The command has no parameters, but WebDriver wants a JSON object in a POST, so "{}" is sent
    // rather than an empty body.
    return command("POST", "/element/" + element + "/click", Json::object());
}

Result Session::sendKeys(const std::string& element, const std::string& text) {
    return command("POST", "/element/" + element + "/value", {{"text", text}});
}

} // namespace vonelo::testing::gui
