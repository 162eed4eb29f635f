// The server is cpp-httplib (Debian's libcpp-httplib-dev): a blocking thread-per-connection server whose
// chunked content provider writes one chunk per call, which is what the core's newline-delimited streams
// need, with catch-all routes that leave routing of the raw request target to us. Boost.Beast would give
// the same control at several times the code for a test double.
//
// Its pool threads block inside stream handlers (as the core's goroutines do), so the pool is sized for a
// page holding its streams open next to ordinary requests.

#include "controller.hpp"

#include "vonelo/platform/percent.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <sys/socket.h>

namespace standin {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWorkers = 64;
constexpr const char* kJson = "application/json";

// ----- Paths, as Go's URL parser and the core's router see them --------------------

// Go's escaping of a path: what it would write itself for the decoded path.
std::string escapePath(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The path the router matches: the raw one when Go keeps it (its own escaping of the decoded path would
// differ, e.g. for %2F or lowercase hex), else the decoded one. A name taken from it is unescaped once
// more, keeping the raw text when that fails.
std::optional<std::string> routePath(std::string_view target) {
    std::string_view raw = target.substr(0, target.find('?'));
    std::optional<std::string> decoded = vonelo::platform::percentDecoded(raw);
    if (!decoded)
        return std::nullopt;
    return escapePath(*decoded) == raw ? *decoded : std::string(raw);
}

std::string nameParam(const std::string& segment) {
    return vonelo::platform::percentDecoded(segment).value_or(segment);
}

std::vector<std::string> split(std::string_view rest) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = rest.find('/', start);
        out.emplace_back(rest.substr(start, slash - start));
        if (slash == std::string_view::npos)
            return out;
        start = slash + 1;
    }
}

// ----- CORS, as the core's middleware answers --------------------------------------

struct Cors {
    bool allOrigins = true;
    std::vector<std::string> origins; // lowercased; at most one '*' each
    bool privateNetwork = true;
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

Cors corsOf(const YAML::Node& root) {
    Cors cors;
    YAML::Node node = root.IsMap() ? root["external-controller-cors"] : YAML::Node();
    if (!node || !node.IsMap())
        return cors;
    if (YAML::Node origins = node["allow-origins"]; origins && origins.IsSequence()) {
        cors.allOrigins = false;
        for (const auto& o : origins) {
            if (!o.IsScalar())
                continue;
            if (o.Scalar() == "*")
                cors.allOrigins = true;
            cors.origins.push_back(lower(o.Scalar()));
        }
        if (cors.origins.empty())
            cors.allOrigins = true;
    }
    if (YAML::Node pn = node["allow-private-network"]; pn && pn.IsScalar()) {
        try {
            cors.privateNetwork = pn.as<bool>();
        } catch (const YAML::Exception&) {
        }
    }
    return cors;
}

bool originAllowed(const Cors& cors, std::string_view origin) {
    if (cors.allOrigins)
        return true;
    std::string o = lower(origin);
    for (const auto& allowed : cors.origins) {
        std::size_t star = allowed.find('*');
        if (star == std::string::npos) {
            if (allowed == o)
                return true;
        } else if (o.size() >= allowed.size() - 1 && o.starts_with(allowed.substr(0, star)) &&
                   o.ends_with(allowed.substr(star + 1))) {
            return true;
        }
    }
    return false;
}

bool methodAllowed(std::string_view method) {
    for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
        if (m == method)
            return true;
    return false;
}

// Go's canonical header key: "content-type" becomes "Content-Type".
std::string canonicalHeader(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return out;
}

using HandlerResponse = httplib::Server::HandlerResponse;

// Preflights are answered here, before routing and authentication; other requests get their CORS headers
// and go on.
HandlerResponse applyCors(const Cors& cors, const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    const std::string requestedMethod = req.get_header_value("Access-Control-Request-Method");
    if (req.method == "OPTIONS" && !requestedMethod.empty()) {
        std::string vary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
        if (cors.privateNetwork)
            vary += ", Access-Control-Request-Private-Network";
        res.set_header("Vary", vary);
        res.status = 204;
        std::string method = requestedMethod;
        std::transform(method.begin(), method.end(), method.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        if (origin.empty() || !originAllowed(cors, origin) || !methodAllowed(method))
            return HandlerResponse::Handled;
        std::vector<std::string> headers;
        std::string list = req.get_header_value("Access-Control-Request-Headers");
        std::size_t at = 0;
        while (at < list.size()) {
            std::size_t end = list.find(',', at);
            std::string item(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
            item.erase(0, item.find_first_not_of(" \t"));
            item.erase(item.find_last_not_of(" \t") + 1);
            if (!item.empty())
                headers.push_back(canonicalHeader(item));
            at = end == std::string::npos ? list.size() : end + 1;
        }
        for (const auto& h : headers)
            if (h != "Content-Type" && h != "Authorization" && h != "Origin")
                return HandlerResponse::Handled;
        res.set_header("Access-Control-Allow-Origin", cors.allOrigins ? std::string("*") : origin);
        res.set_header("Access-Control-Allow-Methods", method);
        if (!headers.empty()) {
            std::string joined;
            for (const auto& h : headers)
                joined += (joined.empty() ? "" : ", ") + h;
            res.set_header("Access-Control-Allow-Headers", joined);
        }
        if (cors.privateNetwork && req.get_header_value("Access-Control-Request-Private-Network") == "true")
            res.set_header("Access-Control-Allow-Private-Network", "true");
        res.set_header("Access-Control-Max-Age", "300");
        return HandlerResponse::Handled;
    }
    res.set_header("Vary", "Origin");
    if (!origin.empty() && originAllowed(cors, origin) && methodAllowed(req.method))
        res.set_header("Access-Control-Allow-Origin", cors.allOrigins ? std::string("*") : origin);
    return HandlerResponse::Unhandled;
}

// ----- Answers ---------------------------------------------------------------------

void send(httplib::Response& res, const Answer& answer) {
    res.status = answer.status;
    if (!answer.body.empty())
        res.set_content(answer.body, kJson);
}

void notFound(httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void methodNotAllowed(httplib::Response& res, const std::vector<std::string>& allowed) {
    res.status = 405;
    for (const auto& m : allowed)
        res.set_header("Allow", m);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i % std::max<std::size_t>(b.size(), 1)]);
    return diff == 0 && a.size() == b.size();
}

bool isWebSocket(const httplib::Request& req) {
    return req.get_header_value("Upgrade") == "websocket";
}

// The token in the query counts only on a WebSocket upgrade; otherwise "Bearer <secret>", exactly.
bool authorised(std::string_view secret, const httplib::Request& req) {
    if (secret.empty())
        return true;
    if (isWebSocket(req)) {
        std::string token = req.get_param_value("token");
        if (!token.empty())
            return constantTimeEqual(token, secret);
    }
    std::string header = req.get_header_value("Authorization");
    std::size_t space = header.find(' ');
    if (space == std::string::npos || header.substr(0, space) != "Bearer")
        return false;
    return constantTimeEqual(std::string_view(header).substr(space + 1), secret);
}

// ----- Streams ---------------------------------------------------------------------

std::string line(const Json& value) {
    return jsonAnswer(200, value).body;
}

// The status line and headers go out with the first message, so a stream's first message is made before
// the provider is installed; then one message per call, one chunk each.
void tickingStream(httplib::Response& res, std::function<std::string(bool first)> next) {
    auto at = std::chrono::steady_clock::now() + 1s;
    std::this_thread::sleep_until(at);
    res.set_chunked_content_provider(
        kJson, [pending = next(true), at, next](std::size_t, httplib::DataSink& sink) mutable {
            if (pending.empty()) {
                at += 1s;
                std::this_thread::sleep_until(at);
                pending = next(false);
            }
            bool ok = sink.write(pending.data(), pending.size());
            pending.clear();
            return ok;
        });
}

void logStream(httplib::Response& res, Level level, bool structured) {
    auto subscription = std::make_shared<LogSubscription>(level);
    auto render = [structured](const LogEvent& e) {
        if (!structured)
            return line(Json{{"type", levelName(e.level)}, {"payload", e.message}});
        std::string_view name = e.level == Level::Warning ? "warn" : levelName(e.level);
        return line(
            Json{{"time", e.clock}, {"level", name}, {"message", e.message}, {"fields", Json::array()}});
    };
    std::string first = render(subscription->next()); // may wait for ever, as the core's does
    res.set_chunked_content_provider(kJson, [pending = std::move(first), subscription,
                                             render](std::size_t, httplib::DataSink& sink) mutable {
        if (pending.empty())
            pending = render(subscription->next());
        bool ok = sink.write(pending.data(), pending.size());
        pending.clear();
        return ok;
    });
}

// ----- Routing ---------------------------------------------------------------------

class Controller {
  public:
    Controller(Model& model, Cors cors) : model_(model), cors_(std::move(cors)) {}

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::optional<std::string> path = routePath(req.target);
        if (!path) {
            res.status = 400;
            res.set_header("Connection", "close");
            res.set_content("400 Bad Request: invalid URL escape", "text/plain; charset=utf-8");
            return;
        }
        const std::string& method = req.method;

        // Plain routes: a wrong method is answered before authentication.
        for (std::string_view route : {"/", "/logs", "/traffic", "/memory", "/version"}) {
            if (*path != route)
                continue;
            if (method != "GET")
                return methodNotAllowed(res, {"GET"});
            if (!authorised(model_.secret(), req))
                return send(res, messageAnswer(401, "Unauthorized"));
            return plainRoute(route, req, res);
        }

        // Mounted routers sit behind authentication as a whole: an unknown path below them is a 404 only
        // for an authorised caller.
        for (std::string_view mount :
             {"/providers/proxies", "/providers/rules", "/configs", "/proxies", "/group", "/rules",
              "/connections", "/cache", "/dns", "/restart", "/upgrade"}) {
            if (*path != mount && !path->starts_with(std::string(mount) + "/"))
                continue;
            if (!authorised(model_.secret(), req))
                return send(res, messageAnswer(401, "Unauthorized"));
            std::string rest = path->substr(mount.size());
            std::vector<std::string> segments = split(rest.empty() || rest == "/" ? "" : rest.substr(1));
            return mounted(mount, segments, req, res);
        }
        notFound(res);
    }

  private:
    void plainRoute(std::string_view route, const httplib::Request& req, httplib::Response& res) {
        if (route == "/")
            return send(res, jsonAnswer(200, Json{{"hello", "mihomo"}}));
        if (route == "/version")
            return send(res, model_.version());
        if (isWebSocket(req))
            return webSocket(res);
        if (route == "/traffic")
            return tickingStream(res, [this](bool) { return line(model_.traffic()); });
        if (route == "/memory")
            return tickingStream(res, [this](bool first) { return line(model_.memory(first)); });
        std::string levelText = req.has_param("level") ? req.get_param_value("level") : "";
        std::optional<Level> level = levelNamed(levelText.empty() ? "info" : levelText);
        if (!level)
            return send(res, messageAnswer(400, "Body invalid"));
        logStream(res, *level, req.get_param_value("format") == "structured");
    }

    static void webSocket(httplib::Response& res) {
        send(res, messageAnswer(501, "the stand-in core serves its streams over plain HTTP only"));
    }

    // One sub-route: the methods it takes and what answers each.
    struct Route {
        std::vector<std::string> methods;
        std::function<void(const std::string& method)> run;
    };

    void dispatch(const std::optional<Route>& route, const std::string& method, httplib::Response& res) {
        if (!route)
            return notFound(res);
        if (std::find(route->methods.begin(), route->methods.end(), method) == route->methods.end())
            return methodNotAllowed(res, route->methods);
        route->run(method);
    }

    void mounted(std::string_view mount, const std::vector<std::string>& s, const httplib::Request& req,
                 httplib::Response& res) {
        const Query& q = req.params;
        const bool root = s.size() == 1 && s[0].empty();
        auto named = [&](std::size_t n) { return s.size() == n && !s[0].empty(); };
        auto answer = [&](Answer a) { send(res, a); };
        std::optional<Route> route;

        if (mount == "/configs") {
            if (root)
                route = Route{{"GET", "PUT", "PATCH"}, [&](const std::string& m) {
                                  if (m == "GET")
                                      answer(model_.configs());
                                  else if (m == "PATCH")
                                      answer(model_.patchConfigs(req.body));
                                  else
                                      answer(notModelled());
                              }};
            else if (s.size() == 1 && s[0] == "geo")
                route = Route{{"POST"}, [&](const std::string&) { answer(notModelled()); }};
        } else if (mount == "/proxies") {
            if (root)
                route = Route{{"GET"}, [&](const std::string&) { answer(model_.proxies()); }};
            else if (named(1))
                route = Route{{"GET", "PUT", "DELETE"}, [&](const std::string& m) {
                                  std::string name = nameParam(s[0]);
                                  answer(m == "GET"   ? model_.proxy(name)
                                         : m == "PUT" ? model_.select(name, req.body)
                                                      : model_.unfix(name));
                              }};
            else if (named(2) && s[1] == "delay")
                route = Route{{"GET"},
                              [&](const std::string&) { answer(model_.proxyDelay(nameParam(s[0]), q)); }};
        } else if (mount == "/group") {
            if (root)
                route = Route{{"GET"}, [&](const std::string&) { answer(model_.groups()); }};
            else if (named(1))
                route = Route{{"GET"}, [&](const std::string&) { answer(model_.group(nameParam(s[0]))); }};
            else if (named(2) && s[1] == "delay")
                route = Route{{"GET"},
                              [&](const std::string&) { answer(model_.groupDelay(nameParam(s[0]), q)); }};
        } else if (mount == "/rules") {
            if (root)
                route = Route{{"GET"}, [&](const std::string&) { answer(model_.rules()); }};
        } else if (mount == "/connections") {
            if (root)
                route = Route{{"GET", "DELETE"}, [&](const std::string& m) {
                                  if (m == "DELETE")
                                      return answer(model_.closeConnections());
                                  if (isWebSocket(req))
                                      return webSocket(res);
                                  answer(model_.connections());
                              }};
            else if (named(1))
                // Connection ids are taken as they come, without unescaping.
                route = Route{{"DELETE"}, [&](const std::string&) { answer(model_.closeConnection(s[0])); }};
        } else if (mount == "/providers/proxies") {
            if (root)
                route = Route{{"GET"}, [&](const std::string&) { answer(model_.providers()); }};
            else if (named(1))
                route = Route{{"GET", "PUT"}, [&](const std::string& m) {
                                  std::string name = nameParam(s[0]);
                                  answer(m == "GET" ? model_.provider(name) : model_.updateProvider(name));
                              }};
            else if (named(2) && s[1] == "healthcheck")
                route =
                    Route{{"GET"}, [&](const std::string&) { answer(model_.healthcheck(nameParam(s[0]))); }};
            else if (named(2) && !s[1].empty())
                route = Route{{"GET"}, [&](const std::string&) {
                                  answer(model_.providerProxy(nameParam(s[0]), nameParam(s[1])));
                              }};
            else if (named(3) && !s[1].empty() && s[2] == "healthcheck")
                route = Route{{"GET"}, [&](const std::string&) {
                                  answer(model_.providerProxyDelay(nameParam(s[0]), nameParam(s[1]), q));
                              }};
        } else {
            // Rule providers, caches, DNS queries, restart and upgrade exist in the core but not here.
            route = Route{{"GET", "POST", "PUT", "PATCH", "DELETE"},
                          [&](const std::string&) { answer(notModelled()); }};
        }
        dispatch(route, req.method, res);
    }

    static Answer notModelled() { return messageAnswer(501, "not modelled by the stand-in core"); }

    Model& model_;
    Cors cors_;

  public:
    const Cors& cors() const { return cors_; }
};

} // namespace

void serveController(const std::string& address, Model& model, const YAML::Node& root) {
    const std::string prefix = "127.0.0.1:";
    int port = 0;
    if (address.starts_with(prefix) && address.size() > prefix.size() &&
        address.size() <= prefix.size() + 5 &&
        std::all_of(address.begin() + static_cast<long>(prefix.size()), address.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        port = std::stoi(address.substr(prefix.size()));
    if (port <= 0 || port > 65535) {
        log(Level::Error,
            "External controller listen error: the stand-in listens only on 127.0.0.1:PORT, not " + address);
        return;
    }

    // Both live as long as the process (pool threads may be inside a handler when it exits), held in statics
    // so leak checkers see them reachable. There is one controller per process.
    static Controller* controller = new Controller(model, corsOf(root));
    static httplib::Server* server = new httplib::Server;
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server->set_keep_alive_max_count(1000);
    server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // The request object is the server's own (non-const) one, so editing its headers is well-defined.
        // The core never compresses; httplib would gzip JSON for any client that accepts it, which would
        // also hold stream messages back in the compressor.
        auto& request = const_cast<httplib::Request&>(req);
        request.headers.erase("Accept-Encoding");
        // A request with neither Content-Length nor chunked encoding has no body (as curl sends a bare PUT);
        // httplib would wait for one until the connection times out.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            request.headers.emplace("Content-Length", "0");
        return applyCors(controller->cors(), req, res);
    });
    // httplib hands HEAD to the GET handlers; the routing answers it as the core does (no HEAD routes).
    auto handler = [](const httplib::Request& req, httplib::Response& res) { controller->handle(req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);

    // Listen as the core's Go runtime does: SO_REUSEADDR and nothing else. httplib's default is
    // SO_REUSEPORT instead, and the connections a listener without SO_REUSEADDR leaves in TIME_WAIT
    // keep anyone else from binding the port for a minute after the core stopped.
    server->set_socket_options([](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    errno = 0;
    if (!server->bind_to_port("127.0.0.1", port)) {
        // The core only logs a controller it cannot start, and runs on.
        log(Level::Error, "External controller listen error: listen tcp " + address + ": " +
                              (errno ? std::strerror(errno) : "cannot listen"));
        return;
    }
    log(Level::Info, "RESTful API listening at: " + address);
    std::thread([] { server->listen_after_bind(); }).detach();
}

} // namespace standin
