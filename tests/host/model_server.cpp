/*
 * A loopback HTTP server stands in for the model API. The constructor binds a port the kernel
 * picks and starts an accept thread, and each connection gets a worker thread that parses HTTP/1.1
 * requests (Content-Length or chunked bodies) and passes them to answer(). answer() records every
 * request; for POST /v1/messages it takes the first rule whose model, session and match fit the
 * newest turn, and uses the count of assistant answers since the matched message as the step
 * index. It then expands placeholders and replies either as JSON or as a server-sent event stream.
 * rules_, log_ and conn_fds_ are shared under mu_, and cv_ wakes both wait_for() and pause().
 */
#include "host/model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace hosttest {

// A text-only step; answer() sends it as one text block with stop reason end_turn.
Step Step::say(std::string text) {
    Step s;
    s.text = std::move(text);
    return s;
}

// A tool call named Bash with the command and a fixed description as its input.
Step Step::bash(std::string command) {
    return tool("Bash", Json{{"command", std::move(command)}, {"description", "scripted command"}});
}

// A step with one tool call and no text, so answer() sends no text block before the tool_use
// block.
Step Step::tool(std::string name, Json input) {
    Step s;
    s.tools.emplace_back(std::move(name), std::move(input));
    return s;
}

// answer() sends no content for this step and replies with this HTTP status and an api_error body.
Step Step::error(int status, std::string message) {
    Step s;
    s.error_status = status;
    s.error_message = std::move(message);
    return s;
}

namespace {

// Text of a message's content (a string or a list of blocks); tool results left out.
std::string block_text(const Json& content) {
    // A string content is returned whole. In an array, text blocks are joined by newlines and
    // other blocks are skipped: [text "a", tool_result, text "b"] gives "a\nb". Any other type
    // gives an empty string.
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& b : content) {
        if (!b.is_object() || b.value("type", "") != "text") continue;
        if (!out.empty()) out += '\n';
        out += b.value("text", "");
    }
    return out;
}

bool has_tool_result(const Json& message) {
    // contains() is checked first, so a missing key is never looked up through operator[] on a
    // const value.
    const auto& c = message.contains("content") ? message["content"] : Json();
    if (!c.is_array()) return false;
    return std::any_of(c.begin(), c.end(), [](const Json& b) {
        return b.is_object() && b.value("type", "") == "tool_result";
    });
}

const Json& messages_of(const Json& body) {
    // A static empty array lets every caller hold a reference, even when the body has no messages.
    static const Json empty = Json::array();
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
        return empty;
    return body["messages"];
}

std::string role_of(const Json& m) { return m.is_object() ? m.value("role", "") : ""; }

// Index of the newest turn's first message: the last user message without a tool result.
std::size_t turn_start(const Json& msgs) {
    // `i-- > 0` tests and then decrements, visiting size-1 down to 0 without unsigned wrap-around.
    // When no message qualifies, or there are none, the result is 0.
    for (std::size_t i = msgs.size(); i-- > 0;)
        if (role_of(msgs[i]) == "user" && !has_tool_result(msgs[i])) return i;
    return 0;
}

// Unlike block_text(), keeps only the last text block of an array.
std::string last_text_block(const Json& m) {
    const Json& c = m.is_object() && m.contains("content") ? m["content"] : Json();
    if (c.is_string()) return c.get<std::string>();
    std::string last;
    if (c.is_array())
        for (const auto& b : c)
            if (b.is_object() && b.value("type", "") == "text") last = b.value("text", "");
    return last;
}

// Collects every tool_result block of the whole conversation in order, reading its content through
// block_text(); a block without content gives an empty string, so back() is the newest result.
std::vector<std::string> tool_results_of(const Json& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) {
        if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
        for (const auto& b : m["content"])
            if (b.is_object() && b.value("type", "") == "tool_result")
                out.push_back(b.contains("content") ? block_text(b["content"]) : "");
    }
    return out;
}

// Model answers after msgs[anchor]: runs of consecutive assistant messages.
int answers_after(const Json& msgs, std::size_t anchor) {
    int n = 0;
    std::string prev;
    for (std::size_t i = anchor + 1; i < msgs.size(); ++i) {
        const std::string r = role_of(msgs[i]);
        if (r == "assistant" && prev != "assistant") ++n;
        prev = r;
    }
    return n;
}

struct Context {
    // These are the values behind {{tool_result}}, {{prompt}} and {{session_id}}.
    std::string tool_result, prompt, session_id;
};

// The first fenced code block of `text` that holds `needle`, without its fence lines; nothing
// when there is none.
std::optional<std::string> code_block(const std::string& text, std::string_view needle) {
    std::size_t at = 0;
    while (true) {
        const auto open = text.find("```", at);
        if (open == std::string::npos) return std::nullopt;
        const auto body = text.find('\n', open);
        if (body == std::string::npos) return std::nullopt;
        const auto close = text.find("\n```", body);
        if (close == std::string::npos) return std::nullopt;
        std::string code = text.substr(body + 1, close - body - 1);
        if (code.find(needle) != std::string::npos) return code;
        at = close + 4;
    }
}

// One pass, so a placeholder inside an inserted value stays as it is.
std::string expand(const std::string& s, const Context& ctx) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto open = s.find("{{", i);
        if (open == std::string::npos) break;
        const auto close = s.find("}}", open + 2);
        if (close == std::string::npos) break;
        const std::string name = s.substr(open + 2, close - open - 2);
        const std::string* value = name == "tool_result"  ? &ctx.tool_result
                                   : name == "prompt"     ? &ctx.prompt
                                   : name == "session_id" ? &ctx.session_id
                                                          : nullptr;
        std::optional<std::string> code;
        // "code:NEEDLE" inserts the first fenced block of the prompt that contains NEEDLE; when
        // there is none, the placeholder stays as written.
        if (name.starts_with("code:")) code = code_block(ctx.prompt, name.substr(5));
        // code lives until the end of this iteration, past the append that reads through value.
        if (code) value = &*code;
        out.append(s, i, open - i);
        out += value ? *value : s.substr(open, close + 2 - open);
        i = close + 2;
    }
    out.append(s, i);
    return out;
}

// Iterating a JSON object visits its values, so strings are expanded while keys stay untouched;
// numbers, booleans and null are returned unchanged.
Json expand_json(const Json& j, const Context& ctx) {
    if (j.is_string()) return expand(j.get<std::string>(), ctx);
    if (j.is_array() || j.is_object()) {
        Json out = j;
        for (auto& v : out) v = expand_json(v, ctx);
        return out;
    }
    return j;
}

// The stream is message_start with empty content, then start, delta and stop events for each
// block, then message_delta carrying the stop reason, then message_stop. Each event is written as
// "event: NAME\ndata: JSON\n\n".
std::string sse(const std::string& model, const std::string& id, const Json& content,
                const std::string& stop_reason) {
    std::string out;
    auto event = [&](const char* name, const Json& data) {
        out += "event: ";
        out += name;
        out += "\ndata: ";
        out += data.dump();
        out += "\n\n";
    };
    event("message_start", {{"type", "message_start"},
                            {"message",
                             {{"id", id},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model},
                              {"content", Json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}});
    for (std::size_t i = 0; i < content.size(); ++i) {
        const Json& b = content[i];
        // A text block starts empty and gets its whole text in one delta. A tool_use block starts
        // with empty input and gets the entire input as a single partial_json string.
        if (b["type"] == "text") {
            event("content_block_start", {{"type", "content_block_start"},
                                          {"index", i},
                                          {"content_block", {{"type", "text"}, {"text", ""}}}});
            event("content_block_delta",
                  {{"type", "content_block_delta"},
                   {"index", i},
                   {"delta", {{"type", "text_delta"}, {"text", b["text"]}}}});
        } else {
            event("content_block_start", {{"type", "content_block_start"},
                                          {"index", i},
                                          {"content_block",
                                           {{"type", "tool_use"},
                                            {"id", b["id"]},
                                            {"name", b["name"]},
                                            {"input", Json::object()}}}});
            event("content_block_delta",
                  {{"type", "content_block_delta"},
                   {"index", i},
                   {"delta", {{"type", "input_json_delta"}, {"partial_json", b["input"].dump()}}}});
        }
        event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
    }
    event("message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 2}}}});
    event("message_stop", {{"type", "message_stop"}});
    return out;
}

std::string http_response(int status, const std::string& content_type, const std::string& body,
                          bool error) {
    // The reason phrase is only ever "OK" or "Error", chosen by whether the status is below 400.
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") +
                      "\r\nContent-Type: " + content_type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // Error answers carry x-should-retry: false, asking the client not to retry them.
    if (error) out += "x-should-retry: false\r\n";
    out += "\r\n";
    out += body;
    return out;
}

bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        // Partial sends loop until everything is out.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0, or any error other than EINTR, gives up on the connection.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Buffered reading of one connection.
class Reader {
  public:
    // Bytes read past a returned piece stay in buf_, so the next request on a kept-alive
    // connection starts there.
    explicit Reader(int fd) : fd_(fd) {}
    // The bytes up to `delim` (consumed, not returned); nothing at end of stream.
    std::optional<std::string> until(std::string_view delim) {
        while (true) {
            const auto at = buf_.find(delim);
            if (at != std::string::npos) {
                std::string out = buf_.substr(0, at);
                buf_.erase(0, at + delim.size());
                return out;
            }
            // Nothing is returned when the stream ends before the delimiter, even if bytes are
            // buffered.
            if (!fill()) return std::nullopt;
        }
    }
    std::optional<std::string> exactly(std::size_t n) {
        // Gives nothing when the stream ends before n bytes arrive.
        while (buf_.size() < n)
            if (!fill()) return std::nullopt;
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

  private:
    bool fill() {
        // One recv of up to 64 KiB; false at end of stream or on any error except EINTR.
        char tmp[65536];
        while (true) {
            const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
    }
    int fd_;
    std::string buf_;
};

// A body sent in chunks; nothing when the stream ends first.
std::optional<std::string> read_chunked(Reader& in) {
    std::string body;
    while (true) {
        const auto size_line = in.until("\r\n");
        if (!size_line) return std::nullopt;
        // Each chunk is a hex size line, then the data, then CRLF; strtoul stops at any
        // ";extension". For "5\r\nhello\r\n0\r\n\r\n" the body is "hello". A size line that does
        // not parse reads as 0 and ends the body.
        const std::size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
        if (n == 0) break;
        // The chunk is read with its trailing CRLF, and only the first n bytes are kept.
        const auto chunk = in.exactly(n + 2);
        if (!chunk) return std::nullopt;
        body.append(*chunk, 0, n);
    }
    // Trailers, up to an empty line.
    while (true) {
        const auto t = in.until("\r\n");
        if (!t) return std::nullopt;
        if (t->empty()) return body;
    }
}

std::string lower(std::string s) {
    // The unsigned char cast keeps tolower defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Exact comparison with the first match winning; serve() stores names in lower case, so callers
// pass lower-case names. A missing header gives an empty string.
std::string header(const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& name) {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return "";
}

}  // namespace

// The text of every message, each followed by a newline, and then every tool result, which is the
// haystack sent() searches.
std::string Request::conversation_text() const {
    std::string out;
    for (const auto& m : messages_of(body)) {
        if (!m.is_object() || !m.contains("content")) continue;
        out += block_text(m["content"]);
        out += '\n';
    }
    for (const auto& r : tool_results()) {
        out += r;
        out += '\n';
    }
    return out;
}

bool Request::sent(std::string_view needle) const {
    return conversation_text().find(needle) != std::string::npos;
}

std::string Request::prompt() const {
    const Json& msgs = messages_of(body);
    // The last text block of the newest turn's first message; empty when the body has no messages.
    return msgs.empty() ? "" : last_text_block(msgs[turn_start(msgs)]);
}

std::vector<std::string> Request::tool_results() const {
    return tool_results_of(messages_of(body));
}

ModelServer::ModelServer(std::string log_path) : log_path_(std::move(log_path)) {
    // SOCK_CLOEXEC keeps the listening socket out of the processes that the tests start.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("model server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        // The socket is closed before throwing, and no thread has been started yet.
        throw std::runtime_error("model server: cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, after port_ is set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ModelServer::~ModelServer() { stop(); }

std::string ModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces every rule under mu_, since workers read rules_ concurrently; the request log is kept.
void ModelServer::script(std::vector<Rule> rules) {
    std::lock_guard lock(mu_);
    rules_ = std::move(rules);
}

void ModelServer::add_rule(Rule rule) {
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(rule));
}

std::vector<Request> ModelServer::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

// Filters a copy taken under the lock, so moving its entries out leaves log_ untouched.
std::vector<Request> ModelServer::message_requests() const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.kind == "messages") out.push_back(std::move(r));
    return out;
}

bool ModelServer::wait_for(const std::function<bool(const Request&)>& pred, int timeout_ms) {
    std::unique_lock lock(mu_);
    // The predicate runs over the whole log, including requests recorded before the call. record()
    // notifies cv_, and a false result means the time ran out.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return std::any_of(log_.begin(), log_.end(), pred); });
}

void ModelServer::stop() {
    // exchange() makes only the first call do the work, whether it comes from a test or from the
    // destructor.
    if (stopping_.exchange(true)) return;
    // shutdown() wakes the threads blocked in accept() and recv().
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard lock(mu_);
        // Shutting down every open connection makes workers blocked in recv() return.
        for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes any worker in pause() on a delayed step, so it ends at once.
    cv_.notify_all();
    // The acceptor is joined first, so workers_ no longer grows while it is being joined.
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended: no worker is added any more.
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
}

void ModelServer::pause(int ms) {
    std::unique_lock lock(mu_);
    // Ends after ms milliseconds, or as soon as stop() has set stopping_.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
}

void ModelServer::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Other errors end the loop, including the one accept4() returns after stop() shuts
            // the listener down.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mu_);
        // stopping_ is checked again under mu_: stop() sets it before taking mu_ to shut
        // connections down, so a connection accepted in between is closed here rather than left
        // open.
        if (stopping_) {
            ::close(fd);
            return;
        }
        conn_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void ModelServer::serve(int fd) {
    Reader in(fd);
    while (!stopping_) {
        const auto head = in.until("\r\n\r\n");
        if (!head) break;
        // Request line, then "Name: value" lines.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string method, path;
        std::size_t pos = 0;
        bool first = true;
        // `<=` covers the last line, which has no CRLF after it because until() consumed the blank
        // line.
        while (pos <= head->size()) {
            auto eol = head->find("\r\n", pos);
            if (eol == std::string::npos) eol = head->size();
            const std::string line = head->substr(pos, eol - pos);
            pos = eol + 2;
            if (first) {
                first = false;
                const auto sp1 = line.find(' ');
                // When there is no first space, sp2 is npos as well, and path stays empty.
                const auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
                method = line.substr(0, sp1);
                // "POST /v1/messages?beta=true HTTP/1.1" gives "/v1/messages?beta=true"; answer()
                // drops the query.
                if (sp1 != std::string::npos) path = line.substr(sp1 + 1, sp2 - sp1 - 1);
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            // Leading spaces of the value are dropped, and the name is stored in lower case.
            value.erase(0, value.find_first_not_of(' '));
            headers.emplace_back(lower(line.substr(0, colon)), value);
        }
        // With neither a chunked transfer encoding nor Content-Length the body is empty, as for
        // GET and HEAD.
        std::optional<std::string> body = std::string();
        if (lower(header(headers, "transfer-encoding")).find("chunked") != std::string::npos)
            body = read_chunked(in);
        else if (const std::string cl = header(headers, "content-length"); !cl.empty())
            body = in.exactly(std::strtoul(cl.c_str(), nullptr, 10));
        // A body cut short ends the connection without a reply.
        if (!body) break;
        const std::string reply = answer(method, path, headers, *body);
        if (!send_all(fd, reply)) break;
        if (lower(header(headers, "connection")) == "close") break;
    }
    {
        std::lock_guard lock(mu_);
        // The fd leaves conn_fds_ under mu_ before it is closed, so stop() never shuts down a
        // closed descriptor.
        conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
    }
    ::close(fd);
}

std::string ModelServer::answer(const std::string& method, const std::string& full_path,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& raw) {
    Request req;
    req.method = method;
    req.path = full_path;
    // Requests without this header have an empty session, so only rules without a session can
    // match them.
    req.session_id = header(headers, "x-claude-code-session-id");
    req.body = Json::parse(raw, nullptr, false);
    // Invalid JSON becomes null instead of a discarded value.
    if (req.body.is_discarded()) req.body = nullptr;
    if (req.body.is_object()) req.model = req.body.value("model", "");
    const std::string path = full_path.substr(0, full_path.find('?'));
    auto ends_with = [&](std::string_view tail) {
        return path.size() >= tail.size() &&
               path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };

    if (method == "HEAD") {
        req.kind = "other";
        record(std::move(req));
        return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    }
    if (method == "POST" && ends_with("/v1/messages/count_tokens")) {
        req.kind = "count_tokens";
        record(std::move(req));
        // A rough estimate of a quarter of the raw body size, but at least 1: a 10-byte body gives
        // 2 and a 3-byte body gives 1.
        const Json out = {{"input_tokens", std::max<std::size_t>(1, raw.size() / 4)}};
        return http_response(200, "application/json", out.dump(), false);
    }
    // Every other request is recorded as "other"; /v1/models gets an empty list and any other path
    // gets {}.
    if (method != "POST" || !ends_with("/v1/messages")) {
        req.kind = "other";
        record(std::move(req));
        const Json out = ends_with("/v1/models")
                             ? Json{{"data", Json::array()}, {"has_more", false}}
                             : Json::object();
        return http_response(200, "application/json", out.dump(), false);
    }

    req.kind = "messages";
    const Json& msgs = messages_of(req.body);
    const std::size_t start = turn_start(msgs);
    std::optional<Step> step;
    {
        std::lock_guard lock(mu_);
        for (const Rule& rule : rules_) {
            // The model filter is a substring test, so "haiku" fits any request model containing
            // it.
            if (!rule.model.empty() && req.model.find(rule.model) == std::string::npos) continue;
            if (!rule.session.empty() && rule.session != req.session_id) continue;
            std::optional<std::size_t> anchor;
            // The anchor is the first user or system message, from the newest turn onward, whose
            // text holds the match; an empty match anchors on the first such message.
            for (std::size_t i = start; i < msgs.size() && !anchor; ++i) {
                const std::string role = role_of(msgs[i]);
                if (role != "user" && role != "system") continue;
                if (rule.match.empty() ||
                    block_text(msgs[i].value("content", Json())).find(rule.match) !=
                        std::string::npos)
                    anchor = i;
            }
            if (!anchor) continue;
            // In the Bash test, the first request has no answer after the anchor, so k is 0 and
            // the tool runs; the request carrying the tool result follows one assistant answer, so
            // k is 1. A k past the last step gets kExhausted.
            const int k = answers_after(msgs, *anchor);
            req.rule = rule.match;
            req.step = k;
            step = k < static_cast<int>(rule.steps.size()) ? rule.steps[static_cast<std::size_t>(k)]
                                                           : Step::say(std::string(kExhausted));
            break;
        }
    }
    // With no fitting rule, the answer is kUnscripted, and the request's rule and step stay unset.
    if (!step) step = Step::say(std::string(kUnscripted));

    const auto results = tool_results_of(msgs);
    // {{tool_result}} is the newest tool result anywhere in the conversation; {{prompt}} is the
    // last text block of the turn's first message.
    const Context ctx{results.empty() ? "" : results.back(),
                      msgs.empty() ? "" : last_text_block(msgs[start]), req.session_id};
    // Both statics are shared by every server and thread, and the atomic counter gives each id a
    // new number. An id is the prefix, then the seed's low 32 bits as 8 hex digits, then the
    // counter as 12.
    static std::atomic<unsigned long long> counter{0};
    static const unsigned long long seed = std::random_device{}();
    auto fresh_id = [&](const char* prefix) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%08llx%012llx", prefix, seed & 0xffffffffULL, ++counter);
        return std::string(buf);
    };

    Json content = Json::array();
    if (step->error_status == 0) {
        // A text block is added when the text is non-empty or when there are no tools, so say("")
        // still sends one empty block while a tool step sends none.
        if (!step->text.empty() || step->tools.empty())
            content.push_back({{"type", "text"}, {"text", expand(step->text, ctx)}});
        for (const auto& [name, input] : step->tools)
            content.push_back({{"type", "tool_use"},
                               {"id", fresh_id("toolu_")},
                               {"name", name},
                               {"input", expand_json(input, ctx)}});
    }
    // The request is recorded before any delay, so wait_for() sees it while pause() is still
    // running.
    req.answer = content;
    const bool stream = req.body.is_object() && req.body.value("stream", false);
    const std::string model = req.model.empty() ? "mock" : req.model;
    record(std::move(req));

    if (step->delay_ms > 0) pause(step->delay_ms);
    if (step->error_status != 0) {
        const Json err = {{"type", "error"},
                          {"error", {{"type", "api_error"}, {"message", step->error_message}}}};
        return http_response(step->error_status, "application/json", err.dump(), true);
    }
    // Any tool call makes the stop reason tool_use.
    const std::string stop_reason = step->tools.empty() ? "end_turn" : "tool_use";
    const std::string id = fresh_id("msg_");
    if (stream)
        return http_response(200, "text/event-stream", sse(model, id, content, stop_reason), false);
    const Json out = {{"id", id},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", content},
                      {"stop_reason", stop_reason},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}};
    return http_response(200, "application/json", out.dump(), false);
}

void ModelServer::record(Request request) {
    std::lock_guard lock(mu_);
    // n numbers requests in recording order, under the same lock that guards log_.
    request.n = next_n_++;
    if (!log_path_.empty()) {
        const Json line = {{"n", request.n},          {"method", request.method},
                           {"path", request.path},    {"session", request.session_id},
                           {"model", request.model},  {"kind", request.kind},
                           {"rule", request.rule},    {"step", request.step},
                           {"answer", request.answer}};
        // The file is opened for each record and appended one JSON line; the replace handler keeps
        // invalid UTF-8 in a body from throwing.
        std::ofstream(log_path_, std::ios::app)
            << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    log_.push_back(std::move(request));
    // Wakes wait_for() callers to re-check their predicate against the new entry.
    cv_.notify_all();
}

}  // namespace hosttest
