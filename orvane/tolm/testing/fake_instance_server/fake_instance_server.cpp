// A scriptable stand-in for a processing instance's web server, for the manager's tests.
//
// It listens on 127.0.0.1 (at --port, 0 by default: the system chooses), answers WebSocket
// "get" and "change" commands from a JSON variable tree, and answers every plain HTTP request
// with a JSON echo of what it received (method, target, headers, body), so a proxy in front of it
// can be checked header by header.
//
// The test drives it through standard input, one JSON object a line, and reads what happened on
// standard output, one JSON object a line. Every control line is acknowledged with
// {"event":"ack","op":...} once it has taken effect. End of input ends the program.
//
//   {"op":"tree","tree":{...}}      replace the variable tree
//   {"op":"set","tree":{...}}       merge into the tree (objects member by member, other values replace)
//   {"op":"answer","text":"..."}    answer the next command with this text as it stands (queued)
//   {"op":"delay","ms":n}           hold every answer back n ms
//   {"op":"stall","on":true}        read commands but answer none (the connection stays open)
//   {"op":"push","text":"..."}      send the text to every open WebSocket now
//   {"op":"close"}                  close every open WebSocket with a close frame
//   {"op":"drop"}                   cut every open connection without a close frame
//   {"op":"refuse","on":true}       answer WebSocket upgrades with 503
//
// Events: {"event":"listening","port":n}, {"event":"open","id":n,"target":"..."},
// {"event":"request","id":n,"text":"..."}, {"event":"closed","id":n}, {"event":"http","target":"..."}.
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr unsigned kParseFlags = rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;

std::string ToText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Events go out from the io thread only, so lines never interleave.
void Emit(rapidjson::Document& event) {
    std::cout << ToText(event) << std::endl;
}

void EmitEvent(const char* name, int id = -1, const char* key = nullptr, const std::string& text = {}) {
    rapidjson::Document event(rapidjson::kObjectType);
    auto& a = event.GetAllocator();
    event.AddMember("event", rapidjson::Value(name, a), a);
    if (id >= 0) event.AddMember("id", id, a);
    if (key) event.AddMember(rapidjson::Value(key, a), rapidjson::Value(text.c_str(), a), a);
    Emit(event);
}

// The part of `tree` that `want` asks for: null takes the whole node, an object takes the named
// members that exist. Missing variables are left out, as an instance leaves out what it lacks.
void Select(const rapidjson::Value& tree, const rapidjson::Value& want, rapidjson::Value& out,
            rapidjson::Document::AllocatorType& a) {
    if (!want.IsObject() || !tree.IsObject()) {
        out.CopyFrom(tree, a);
        return;
    }
    out.SetObject();
    for (auto& member : want.GetObject()) {
        auto found = tree.FindMember(member.name);
        if (found == tree.MemberEnd()) continue;
        rapidjson::Value part;
        Select(found->value, member.value, part, a);
        out.AddMember(rapidjson::Value(member.name, a), part, a);
    }
}

void Merge(rapidjson::Value& into, const rapidjson::Value& from, rapidjson::Document::AllocatorType& a) {
    if (!into.IsObject() || !from.IsObject()) {
        into.CopyFrom(from, a);
        return;
    }
    for (auto& member : from.GetObject()) {
        auto found = into.FindMember(member.name);
        if (found == into.MemberEnd()) {
            into.AddMember(rapidjson::Value(member.name, a), rapidjson::Value(member.value, a), a);
        } else {
            Merge(found->value, member.value, a);
        }
    }
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server& server, tcp::socket socket, int id)
        : server_(server), ws_(std::move(socket)), timer_(ws_.get_executor()), id_(id) {}

    void Start(http::request<http::string_body> request);
    void Send(std::string text);
    void Close();
    void Drop();
    int Id() const { return id_; }

  private:
    void Read();
    void Answer(const std::string& request);
    void WriteNext();

    Server& server_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outgoing_;
    int id_;
    bool closing_ = false;
};

class Server {
  public:
    Server(asio::io_context& io, unsigned short port)
        : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), port}) {
        tree_.SetObject();
    }

    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

    void Accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;  // the acceptor was closed at the end
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            ReadRequest(stream);
            Accept();
        });
    }

    void Control(const std::string& line);
    void Stop() {
        acceptor_.close();
        for (auto& [id, session] : sessions_) {
            if (auto s = session.lock()) s->Drop();
        }
    }

    // What the session answers to one command, or nothing while stalled.
    bool Reply(const std::string& request, std::string& answer);
    std::chrono::milliseconds Delay() const { return delay_; }
    void Closed(int id) {
        sessions_.erase(id);
        EmitEvent("closed", id);
    }

  private:
    void ReadRequest(std::shared_ptr<beast::tcp_stream> stream);
    void AnswerHttp(std::shared_ptr<beast::tcp_stream> stream,
                    std::shared_ptr<http::request<http::string_body>> request);

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    rapidjson::Document tree_;
    std::deque<std::string> scripted_;
    std::map<int, std::weak_ptr<Session>> sessions_;
    std::chrono::milliseconds delay_{0};
    bool stalled_ = false;
    bool refuse_ = false;
    int next_id_ = 1;
};

void Server::ReadRequest(std::shared_ptr<beast::tcp_stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto request = std::make_shared<http::request<http::string_body>>();
    http::async_read(
        *stream, *buffer, *request, [this, stream, buffer, request](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (!websocket::is_upgrade(*request)) {
                AnswerHttp(stream, request);
                return;
            }
            if (refuse_) {
                auto answer = std::make_shared<http::response<http::string_body>>(
                    http::status::service_unavailable, request->version());
                answer->set(http::field::connection, "close");
                answer->prepare_payload();
                http::async_write(*stream, *answer, [stream, answer](beast::error_code, std::size_t) {
                    beast::error_code ignored;
                    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                });
                return;
            }
            int id = next_id_++;
            auto session = std::make_shared<Session>(*this, stream->release_socket(), id);
            sessions_[id] = session;
            EmitEvent("open", id, "target", std::string(request->target()));
            session->Start(std::move(*request));
        });
}

void Server::AnswerHttp(std::shared_ptr<beast::tcp_stream> stream,
                        std::shared_ptr<http::request<http::string_body>> request) {
    EmitEvent("http", -1, "target", std::string(request->target()));
    rapidjson::Document echo(rapidjson::kObjectType);
    auto& a = echo.GetAllocator();
    auto text = [&a](beast::string_view v) {
        return rapidjson::Value(v.data(), static_cast<rapidjson::SizeType>(v.size()), a);
    };
    echo.AddMember("method", text(request->method_string()), a);
    echo.AddMember("target", text(request->target()), a);
    rapidjson::Value headers(rapidjson::kObjectType);
    for (auto& field : *request) {
        // Repeated headers keep their last value; the proxy under test sets each once.
        auto name = text(field.name_string());
        auto found = headers.FindMember(name);
        if (found != headers.MemberEnd()) {
            found->value = text(field.value());
        } else {
            headers.AddMember(name, text(field.value()), a);
        }
    }
    echo.AddMember("headers", headers, a);
    echo.AddMember("body", text(request->body()), a);
    auto answer = std::make_shared<http::response<http::string_body>>(http::status::ok, request->version());
    answer->set(http::field::content_type, "application/json");
    answer->keep_alive(request->keep_alive());
    answer->body() = ToText(echo);
    answer->prepare_payload();
    http::async_write(*stream, *answer, [this, stream, answer](beast::error_code ec, std::size_t) {
        if (!ec && answer->keep_alive()) ReadRequest(stream);
    });
}

bool Server::Reply(const std::string& request, std::string& answer) {
    if (stalled_) return false;
    if (!scripted_.empty()) {
        answer = std::move(scripted_.front());
        scripted_.pop_front();
        return true;
    }
    rapidjson::Document command;
    command.Parse<kParseFlags>(request.c_str());
    rapidjson::Document out(rapidjson::kObjectType);
    auto& a = out.GetAllocator();
    if (command.HasParseError() || !command.IsObject()) {
        out.AddMember("ERROR", rapidjson::Value("invalid request", a), a);
        answer = ToText(out);
        return true;
    }
    for (auto& member : command.GetObject()) {
        std::string name = member.name.GetString();
        if (name == "get" || name == "change") {
            rapidjson::Value part;
            Select(tree_, member.value, part, a);
            out.AddMember(rapidjson::Value(member.name, a), part, a);
        } else if (name == "set") {
            Merge(tree_, member.value, tree_.GetAllocator());
            out.AddMember("set", true, a);
        } else {
            rapidjson::Value error(rapidjson::kObjectType);
            error.AddMember("command", rapidjson::Value(member.name, a), a);
            error.AddMember("message", "unknown command", a);
            out.AddMember("ERROR", error, a);
        }
    }
    answer = ToText(out);
    return true;
}

void Server::Control(const std::string& line) {
    rapidjson::Document control;
    control.Parse<kParseFlags>(line.c_str());
    if (control.HasParseError() || !control.IsObject() || !control.HasMember("op") ||
        !control["op"].IsString()) {
        EmitEvent("bad_control", -1, "text", line);
        return;
    }
    std::string op = control["op"].GetString();
    auto each_session = [this](auto&& action) {
        for (auto& [id, weak] : std::map(sessions_)) {
            if (auto s = weak.lock()) action(*s);
        }
    };
    auto flag = [&control] { return !control.HasMember("on") || control["on"].IsTrue(); };
    if (op == "tree" && control.HasMember("tree")) {
        tree_.CopyFrom(control["tree"], tree_.GetAllocator());
    } else if (op == "set" && control.HasMember("tree")) {
        Merge(tree_, control["tree"], tree_.GetAllocator());
    } else if (op == "answer" && control.HasMember("text") && control["text"].IsString()) {
        scripted_.emplace_back(control["text"].GetString());
    } else if (op == "delay" && control.HasMember("ms") && control["ms"].IsInt()) {
        delay_ = std::chrono::milliseconds(control["ms"].GetInt());
    } else if (op == "stall") {
        stalled_ = flag();
    } else if (op == "refuse") {
        refuse_ = flag();
    } else if (op == "push" && control.HasMember("text") && control["text"].IsString()) {
        std::string text = control["text"].GetString();
        each_session([&text](Session& s) { s.Send(text); });
    } else if (op == "close") {
        each_session([](Session& s) { s.Close(); });
    } else if (op == "drop") {
        each_session([](Session& s) { s.Drop(); });
    } else {
        EmitEvent("bad_control", -1, "text", line);
        return;
    }
    EmitEvent("ack", -1, "op", op);
}

void Session::Start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) {
            self->server_.Closed(self->id_);
            return;
        }
        self->Read();
    });
}

void Session::Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->server_.Closed(self->id_);
            return;
        }
        std::string text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        EmitEvent("request", self->id_, "text", text);
        self->Answer(text);
        self->Read();
    });
}

void Session::Answer(const std::string& request) {
    std::string answer;
    if (!server_.Reply(request, answer)) return;
    auto delay = server_.Delay();
    if (delay.count() == 0) {
        Send(std::move(answer));
        return;
    }
    // One command is outstanding at a time, so one timer a session is enough.
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), answer = std::move(answer)](beast::error_code ec) mutable {
        if (!ec) self->Send(std::move(answer));
    });
}

void Session::Send(std::string text) {
    if (closing_) return;
    outgoing_.push_back(std::move(text));
    if (outgoing_.size() == 1) WriteNext();
}

void Session::WriteNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outgoing_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        self->outgoing_.pop_front();
                        if (!self->outgoing_.empty()) self->WriteNext();
                    });
}

void Session::Close() {
    if (closing_) return;
    closing_ = true;
    timer_.cancel();
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
}

void Session::Drop() {
    closing_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::string initial;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--port") {
            port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
        } else if (option == "--tree") {
            initial = argv[i + 1];
        } else {
            std::cerr << "usage: fake_instance_server [--port n] [--tree json]\n";
            return 2;
        }
    }
    asio::io_context io;
    Server server(io, port);
    if (!initial.empty()) server.Control(R"({"op":"tree","tree":)" + initial + "}");
    server.Accept();
    rapidjson::Document listening(rapidjson::kObjectType);
    listening.AddMember("event", "listening", listening.GetAllocator());
    listening.AddMember("port", server.Port(), listening.GetAllocator());
    Emit(listening);

    // Standard input is read on a thread of its own; each line is handled on the io thread.
    std::thread input([&io, &server] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty()) asio::post(io, [&server, line] { server.Control(line); });
        }
        asio::post(io, [&io, &server] {
            server.Stop();
            io.stop();
        });
    });
    io.run();
    input.join();
    return 0;
}
