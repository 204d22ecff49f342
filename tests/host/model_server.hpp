#pragma once
// A loopback stand-in of the model's Messages API, scripted per test, for driving the real
// Claude Code CLI offline. It runs inside the test process (one thread per connection), so any
// number of sessions may talk to it at once, and it keeps every request it received.
//
// How a request to /v1/messages is answered: the conversation's newest turn starts at its last
// user message that carries no tool result (the prompt, or a hook's continuation). The first
// rule, in script order, whose `match` occurs in the text of one of that turn's user or system
// messages takes the request (hook context reaches the model as system messages); the number
// of model answers after that message picks the step. So the answer depends only on the
// request: retries, resumed sessions and concurrent sessions all stay consistent.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hosttest {

using Json = nlohmann::json;

// One answer of the model. Texts and tool inputs expand {{tool_result}} (the text of the
// newest tool result sent), {{prompt}} (the turn's prompt), {{session_id}}, and {{code:TEXT}}:
// the first fenced code block of the prompt that holds TEXT, so that a scripted model runs the
// very command a slash command's text names.
struct Step {
    std::string text{};  // the answer, or a preamble before tool calls
    std::vector<std::pair<std::string, Json>> tools{};  // tool calls: (tool name, input)
    int error_status = 0;                               // non-zero: an HTTP error answer instead
    std::string error_message{};
    int delay_ms = 0;  // waits before answering (cut short when the server stops)

    static Step say(std::string text);
    // A Bash tool call running `command`.
    static Step bash(std::string command);
    static Step tool(std::string name, Json input);
    // An error answer the CLI does not retry (x-should-retry: false).
    static Step error(int status, std::string message);
};

struct Rule {
    std::string match{};  // empty: takes every turn
    std::vector<Step> steps{};
    std::string model{};    // when set, only requests whose model name holds it
    std::string session{};  // when set, only requests of this session id
};

// The answer when no rule takes a request, and once a rule's steps are used up.
inline constexpr std::string_view kUnscripted = "MOCK: unscripted";
inline constexpr std::string_view kExhausted = "MOCK: script exhausted";

// One request as received.
struct Request {
    int n = 0;  // 1, 2, ... in order of arrival
    std::string method;
    std::string path;
    std::string session_id;  // X-Claude-Code-Session-Id
    std::string model;
    std::string kind;  // "messages", "count_tokens" or "other"
    Json body;         // null when the body was not JSON
    std::string rule;  // the match text of the rule that answered; empty when none
    int step = -1;     // the step index it answered with; -1 when none
    Json answer;       // the content blocks sent back (empty for an error)

    // Every text the model was sent in the messages: text blocks of every role (hook context
    // included) and tool results, one per line.
    std::string conversation_text() const;
    bool sent(std::string_view needle) const;
    // The text of the newest turn's prompt (its first message's last text block).
    std::string prompt() const;
    // Texts of the tool results sent, oldest first.
    std::vector<std::string> tool_results() const;
};

class ModelServer {
  public:
    // Binds a free loopback port and starts serving. Throws std::runtime_error when it cannot.
    // `log_path`, when given, receives one JSON line per request (for reading after a failure).
    explicit ModelServer(std::string log_path = {});
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    std::uint16_t port() const { return port_; }
    // http://127.0.0.1:PORT, the value of ANTHROPIC_BASE_URL.
    std::string base_url() const;

    // Replaces the rules; requests already answered keep their answers.
    void script(std::vector<Rule> rules);
    void add_rule(Rule rule);

    std::vector<Request> requests() const;
    // Only the /v1/messages requests.
    std::vector<Request> message_requests() const;
    // Waits until a request satisfies `pred` (true) or `timeout_ms` passed (false). `pred`
    // runs under the server's lock: it must not call the server.
    bool wait_for(const std::function<bool(const Request&)>& pred, int timeout_ms);

    // Stops serving: open connections are closed and delayed answers cut short. Idempotent.
    void stop();

  private:
    void accept_loop();
    void serve(int fd);
    std::string answer(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body);
    void record(Request request);
    // Waits `ms` unless the server stops first.
    void pause(int ms);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string log_path_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Rule> rules_;
    std::vector<Request> log_;
    std::vector<int> conn_fds_;
    std::vector<std::thread> workers_;
    int next_n_ = 1;
};

}  // namespace hosttest
