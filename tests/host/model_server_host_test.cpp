// The scripted model server at the HTTP level, for the framings the CLI may use but the
// CLI-driven tests do not force: chunked bodies, answers without streaming, several requests
// on one connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "host/model_server.hpp"

namespace hosttest {
namespace {

class Client {
  public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // The connect result is kept rather than asserted here; the test checks connected() before
        // exchanging, and a failed socket() also makes connect fail.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    // Sends one request and returns (status line, body) of its answer.
    std::pair<std::string, std::string> exchange(const std::string& request) {
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        // Bytes stay in buf_ between calls, so a later answer's bytes that arrived early on this
        // connection are not lost. A connection closed before the header ends yields an empty
        // pair.
        while (buf_.find("\r\n\r\n") == std::string::npos)
            if (!fill()) return {};
        const auto head_end = buf_.find("\r\n\r\n");
        const std::string head = buf_.substr(0, head_end);
        // Drops the header and its blank line (4 bytes), leaving any body bytes already received
        // at the front of buf_.
        buf_.erase(0, head_end + 4);
        const auto cl = head.find("Content-Length: ");
        // The offset 16 is the length of "Content-Length: ", and stoul stops at the following
        // "\r". With no such header the body is taken as empty.
        const std::size_t n = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        while (buf_.size() < n)
            if (!fill()) return {};
        std::string body = buf_.substr(0, n);
        buf_.erase(0, n);
        // Only the status line of the head is returned, e.g. "HTTP/1.1 200 OK".
        return {head.substr(0, head.find("\r\n")), body};
    }

  private:
    // Appends at most one recv's worth. It returns false on close or error, which ends the
    // exchange with an empty result.
    bool fill() {
        char tmp[65536];
        const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
        if (r <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(r));
        return true;
    }
    int fd_;
    bool connected_ = false;
    std::string buf_;
};

std::string with_length(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Splits the body into 7-byte chunks, each headed by its size in hex. A 16-byte body gives chunks
// of 7, 7 and 2, then the terminating zero-size chunk.
std::string chunked(const std::string& path, const std::string& body) {
    std::string out = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < body.size(); i += 7) {
        const std::string part = body.substr(i, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// In the conversation, the newest turn starts at "RAW go", since the later user message is only a
// tool result. One assistant answer follows it, so step 1 answers and {{tool_result}} becomes
// "out-1".
TEST(ModelServerHttp, AnswersEveryFramingOnOneConnection) {
    ModelServer server;
    server.script(
        {{.match = "RAW", .steps = {Step::bash("echo one"), Step::say("saw {{tool_result}}")}}});
    // A conversation after its first tool round: the second step answers.
    const Json body = {
        {"model", "claude-test"},
        {"messages",
         {{{"role", "user"}, {"content", "RAW go"}},
          {{"role", "assistant"},
           {"content",
            {{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", Json::object()}}}}},
          {{"role", "user"},
           {"content",
            {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "out-1"}}}}}}}};
    Json streamed = body;
    // With stream set, the answer comes as server-sent events instead of one JSON object.
    streamed["stream"] = true;

    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // The same body is sent with a query string and Content-Length, then chunked. Both are
    // answered as plain JSON, since neither sets stream.
    for (const auto& request : {with_length("/v1/messages?beta=true", body.dump()),
                                chunked("/v1/messages", body.dump())}) {
        const auto [status, answer] = client.exchange(request);
        EXPECT_EQ(status, "HTTP/1.1 200 OK");
        const Json j = Json::parse(answer, nullptr, false);
        ASSERT_TRUE(j.is_object()) << answer;
        EXPECT_EQ(j["content"][0]["text"], "saw out-1");
        EXPECT_EQ(j["stop_reason"], "end_turn");
    }
    const auto [status, sse] = client.exchange(with_length("/v1/messages", streamed.dump()));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_NE(sse.find(R"("text":"saw out-1")"), std::string::npos) << sse;
    EXPECT_NE(sse.find(R"("stop_reason":"end_turn")"), std::string::npos) << sse;
    const auto stop_at = sse.rfind("event: message_stop\n");
    ASSERT_NE(stop_at, std::string::npos) << sse;
    // The data line after the last message_stop must end the body: its newline sits at size-2, so
    // the body ends in a blank line.
    EXPECT_EQ(sse.find('\n', sse.find("data: ", stop_at)), sse.size() - 2) << "the last event";
    const auto [count_status, count] =
        client.exchange(with_length("/v1/messages/count_tokens", body.dump()));
    EXPECT_EQ(count_status, "HTTP/1.1 200 OK");
    EXPECT_GT(Json::parse(count).value("input_tokens", 0), 0);

    // The test waits until the count_tokens request shows up in the log before reading the log.
    EXPECT_TRUE(server.wait_for([](const Request& r) { return r.kind == "count_tokens"; }, 5000));
    const auto log = server.requests();
    // Four requests were made: the two plain ones, the streamed one and count_tokens. log[1] is
    // the chunked request.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].rule, "RAW");
    EXPECT_EQ(log[1].step, 1);
    EXPECT_EQ(log[1].tool_results(), std::vector<std::string>{"out-1"});
    EXPECT_EQ(log[3].kind, "count_tokens");
}

// {{code:TEXT}} stands for the first fenced block of the prompt holding TEXT, fences left out;
// with no such block the placeholder stays as written.
TEST(ModelServerHttp, ExpandsTheCodeBlockOfThePromptThatHoldsAText) {
    ModelServer server;
    server.script({{.match = "CODE",
                    .steps = {Step::say("[{{code:two}}] [{{code:one}}] [{{code:three}}]")}}});
    // The prompt has two fenced blocks. "two" also appears in the prose between them, but only
    // fenced text counts, so {{code:two}} takes the second block. The "sh" tag and the fences are
    // left out. No block holds "three", so that placeholder stays.
    const std::string prompt =
        "CODE\n```sh\necho one\n```\ntext with two\n```\necho two\nand two\n```\n";
    const Json body = {{"model", "claude-test"},
                       {"messages", {{{"role", "user"}, {"content", prompt}}}}};
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const auto [status, answer] = client.exchange(with_length("/v1/messages", body.dump()));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    const Json j = Json::parse(answer, nullptr, false);
    ASSERT_TRUE(j.is_object()) << answer;
    EXPECT_EQ(j["content"][0]["text"], "[echo two\nand two] [echo one] [{{code:three}}]");
}

}  // namespace
}  // namespace hosttest
