// JSON clients: the instance's own variables and commands, the plug-ins' trees under their short
// names, the account command and the login rule of WebSocket connections.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/depth_limited_handler.h"
#include "library.h"

namespace veldor {

namespace {

using rapidjson::Document;
using rapidjson::Value;

// Answers one JSON request at a time: the first member's name is the command and its value the
// argument. Route applies the login rule, handles _auth itself, splits get, change and set between
// the instance and its plug-ins, and hands other commands to a single plug-in. Each client keeps
// its own login flag, one client handle per plug-in and the variables it last saw, which change
// compares against. Requests and plug-in replies are read through ParseLimited, and answers built
// here leave through Serialize.
constexpr unsigned kMaxNesting = 128;
constexpr char kBadJsonAnswer[] = R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"}})";

std::string ErrorAnswer(const std::string& command, const std::string& message) {
    Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    Value body(rapidjson::kObjectType);
    body.AddMember("command", Value(command.c_str(), a), a);
    body.AddMember("message", Value(message.c_str(), a), a);
    doc.AddMember("ERROR", body, a);
    return Serialize(doc);
}

std::string OkAnswer(const std::string& command) {
    Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    Value body(rapidjson::kObjectType);
    body.AddMember("command", Value(command.c_str(), a), a);
    doc.AddMember("OK", body, a);
    return Serialize(doc);
}

std::string ForbiddenAnswer(const std::string& command) {
    Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    Value body(rapidjson::kObjectType);
    body.AddMember("command", Value(command.c_str(), a), a);
    doc.AddMember("FORBIDDEN", body, a);
    return Serialize(doc);
}

// {"<command>": <value>} as a text.
std::string Request(const std::string& command, const Value& value) {
    Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    doc.AddMember(Value(command.c_str(), a), Value(value, a), a);
    return Serialize(doc);
}

// The part of `full` that the template names (null: all of it); unknown names are left out.
void Select(const Value& templ, const Value& full, Value& out, Document::AllocatorType& a) {
    // A template value that is not an object, such as null, takes the whole subtree. With
    // {"a":null,"b":{"c":null}} and {"a":1,"b":{"c":2,"d":3}} the result is {"a":1,"b":{"c":2}}.
    if (!templ.IsObject() || !full.IsObject()) {
        out.CopyFrom(full, a);
        return;
    }
    out.SetObject();
    for (const auto& m : templ.GetObject()) {
        const auto it = full.FindMember(m.name);
        if (it == full.MemberEnd()) continue;
        Value part;
        Select(m.value, it->value, part, a);
        out.AddMember(Value(m.name, a), part, a);
    }
}

// What of `current` differs from `last`, leaf by leaf; `last` takes the current values.
void Diff(const Value& current, Value& last, Value& out, Document::AllocatorType& lastAlloc,
          Document::AllocatorType& outAlloc) {
    // current has to be an object. If last is {"x":1,"y":{"z":2}} and z becomes 3, out is
    // {"y":{"z":3}} and a second call with the same values gives {}. The two allocators are
    // separate because last outlives the answer.
    out.SetObject();
    for (const auto& m : current.GetObject()) {
        auto it = last.FindMember(m.name);
        // First sight of a member: it is reported whole and remembered. A client's first change
        // request therefore returns everything it selected.
        if (it == last.MemberEnd()) {
            out.AddMember(Value(m.name, outAlloc), Value(m.value, outAlloc), outAlloc);
            last.AddMember(Value(m.name, lastAlloc), Value(m.value, lastAlloc), lastAlloc);
            continue;
        }
        // Two objects are compared member by member, and an empty part is dropped so that
        // unchanged subtrees leave no trace. If only one side is an object, the whole value is
        // replaced.
        if (m.value.IsObject() && it->value.IsObject()) {
            Value part;
            Diff(m.value, it->value, part, lastAlloc, outAlloc);
            if (part.MemberCount() > 0) out.AddMember(Value(m.name, outAlloc), part, outAlloc);
        } else if (m.value != it->value) {
            out.AddMember(Value(m.name, outAlloc), Value(m.value, outAlloc), outAlloc);
            it->value.CopyFrom(m.value, lastAlloc);
        }
    }
}

bool IsPluginAnswerError(const Document& answer) {
    return answer.IsObject() && answer.HasMember("ERROR");
}

}  // namespace

// Returns true only if the whole text is one JSON document. On failure the generator returns
// false, and Populate then leaves doc with the value it had, so callers test the result before
// they use doc.
bool ParseLimited(const std::string& text, Document& doc) {
    bool parsed = false;
    auto generator = [&](Document& target) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::Reader reader;
        json::DepthLimitedHandler<Document> handler(target, kMaxNesting);
        const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseDefaultFlags>(stream, handler);
        // The stream reads a zero byte as its end; the document is the whole text.
        parsed = !result.IsError() && stream.Tell() == text.size();
        return parsed;
    };
    doc.Populate(generator);
    return parsed;
}

std::string Serialize(const Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

struct Client::State {
    // Only change updates this; a get leaves it alone, so mixing the two does not hide a
    // difference from the next change.
    Document last{rapidjson::kObjectType};  // the instance's variables as this client last saw them
};

Client::Client(Instance* instance, bool remote)
    : instance_(instance), remote_(remote), state_(std::make_unique<State>()) {
    if (instance_ == nullptr) return;
    // pluginClients_ runs parallel to plugins(): entry i belongs to plug-in i. A null handle is
    // stored too, because leaving it out would shift the later ones.
    for (const LoadedPlugin& p : instance_->plugins())
        pluginClients_.push_back(p.plugin->table().NewClient(p.plugin->instance()));
}

// Uses the instance's plug-in list, so a client has to be destroyed before its instance.
Client::~Client() {
    if (instance_ == nullptr) return;
    for (std::size_t i = 0; i < pluginClients_.size(); ++i)
        if (pluginClients_[i] != nullptr)
            instance_->plugins()[i].plugin->table().DeleteClient(pluginClients_[i]);
}

std::optional<std::string> Client::Process(const std::string& request, bool* changed) {
    *changed = false;
    // Route and its helpers only have to raise the flag, since it is cleared above. The answer
    // always has a value here.
    return Route(request, changed);
}

std::string Client::Route(const std::string& request, bool* changed) {
    Document doc;
    if (!ParseLimited(request, doc) || !doc.IsObject() || doc.MemberCount() == 0) return kBadJsonAnswer;
    // Only the first member counts: {"get":null,"set":{}} is treated as a get. argument points
    // into doc, which therefore has to live until the end of the call.
    const std::string command = doc.MemberBegin()->name.GetString();
    const Value& argument = doc.MemberBegin()->value;
    if (instance_ == nullptr) return ErrorAnswer(command, "no instance");
    Account& account = instance_->account();

    // WebSocket connections: with an account, nothing but the account command passes before the
    // login, except reads when the account grants unlogged access.
    const bool guarded = remote_ && account.Exists() && !loggedIn_;
    // The account is looked up on every request. If one is created while a connection is open,
    // that connection's next get is refused until it logs in, or is let through if the account
    // grants unlogged reads.
    if (guarded && command != "_auth" &&
        !(account.UnloggedRead() && (command == "get" || command == "change")))
        return ForbiddenAnswer(command);

    if (command == "_auth") {
        // Exactly one sub-command per request, so the order of several, such as login and init,
        // never comes into question.
        if (!argument.IsObject() || argument.MemberCount() != 1)
            return ErrorAnswer(command, "Bad _auth command");
        const std::string sub = argument.MemberBegin()->name.GetString();
        const Value& body = argument.MemberBegin()->value;
        if (sub == "get") {
            Document answer;
            answer.Parse(account.InfoJson().c_str());
            Value get(rapidjson::kObjectType);
            // The account data is copied from one document into another because values belong to
            // the allocator that made them.
            get.AddMember("get", Value(answer, answer.GetAllocator()), answer.GetAllocator());
            Document out(rapidjson::kObjectType);
            out.AddMember("_auth", Value(get, out.GetAllocator()), out.GetAllocator());
            return Serialize(out);
        }
        if (sub == "login") {
            const auto user = body.IsObject() ? body.FindMember("user") : Value::ConstMemberIterator();
            const auto secret =
                body.IsObject() ? body.FindMember("secret_clear") : Value::ConstMemberIterator();
            // The first test shields the rest: for a body that is not an object, the iterators
            // above are default ones and must not be compared or read.
            if (!body.IsObject() || user == body.MemberEnd() || secret == body.MemberEnd() ||
                !user->value.IsString() || !secret->value.IsString())
                return ErrorAnswer(command, "login takes user and secret_clear");
            // A failed login also ends an earlier successful one on this connection.
            if (!account.Check(user->value.GetString(), secret->value.GetString())) {
                loggedIn_ = false;
                return ErrorAnswer(command, "Wrong user or password");
            }
            loggedIn_ = true;
            return OkAnswer(command);
        }
        if (sub == "logout") {
            loggedIn_ = false;
            return OkAnswer(command);
        }
        if (sub == "init") {
            // A connection held back by the login rule cannot replace the account. Where there is
            // no account yet, guarded is false and init goes through.
            if (guarded) return ForbiddenAnswer(command);
            // The body goes on as text, and Init checks its members; an empty result means
            // success.
            const std::string failure = account.Init(Serialize(body));
            return failure.empty() ? OkAnswer(command) : ErrorAnswer(command, failure);
        }
        return ErrorAnswer(command, "unknown _auth command " + sub);
    }

    const std::vector<LoadedPlugin>& plugins = instance_->plugins();
    // The first plug-in with exactly this short name wins; -1 means that none has it.
    auto pluginIndex = [&](const std::string& name) -> int {
        for (std::size_t i = 0; i < plugins.size(); ++i)
            if (plugins[i].shortName == name) return int(i);
        return -1;
    };
    // One plug-in command; its answer document.
    auto forward = [&](std::size_t i, const std::string& text, Document& answer) {
        // A separate flag per call, so that a plug-in reporting no change cannot clear a change
        // reported by an earlier one.
        bool pluginChanged = false;
        const std::string reply = plugins[i].plugin->Json(pluginClients_[i], text, &pluginChanged);
        if (pluginChanged) *changed = true;
        // A reply that is not a JSON object becomes {}, because the callers go on to search the
        // answer for members, which needs an object.
        if (!ParseLimited(reply, answer) || !answer.IsObject()) answer.SetObject();
    };

    if (command == "get" || command == "change") {
        Document out(rapidjson::kObjectType);
        auto& a = out.GetAllocator();
        Document full;
        full.Parse(instance_->VariablesJson().c_str());
        Value own;
        // Short names of plug-ins that are not among the instance's variables drop out here and
        // are served by the loop below.
        Select(argument, full, own, a);
        if (argument.IsObject()) {
            // Members that belong to neither the instance nor a plug-in are left out.
            for (const auto& m : argument.GetObject()) {
                const int i = pluginIndex(m.name.GetString());
                if (i < 0) continue;
                Document answer;
                forward(std::size_t(i), Request(command, m.value), answer);
                // One plug-in's error becomes the entire answer. It returns before Diff runs, so
                // the instance's changes are still reported by the next change request.
                if (IsPluginAnswerError(answer)) return Serialize(answer);
                const auto it = answer.FindMember(command.c_str());
                if (it != answer.MemberEnd()) out.AddMember(Value(m.name, a), Value(it->value, a), a);
            }
        } else if (argument.IsNull()) {
            // A null argument asks every plug-in for its whole tree, passing the null on.
            for (std::size_t i = 0; i < plugins.size(); ++i) {
                Document answer;
                forward(i, Request(command, argument), answer);
                if (IsPluginAnswerError(answer)) return Serialize(answer);
                const auto it = answer.FindMember(command.c_str());
                if (it != answer.MemberEnd())
                    out.AddMember(Value(plugins[i].shortName.c_str(), a), Value(it->value, a), a);
            }
        } else {
            return ErrorAnswer(command, "the " + command + " command takes an object or null");
        }
        Value ownPart;
        if (command == "change") {
            // Only the instance's own members are compared here. A plug-in receives change as a
            // command and works out its part itself, with the client handle kept for it.
            Diff(own, state_->last, ownPart, state_->last.GetAllocator(), a);
        } else {
            ownPart.CopyFrom(own, a);
        }
        // The instance's own members first, then the plug-ins' trees.
        Value merged(rapidjson::kObjectType);
        for (auto& m : ownPart.GetObject())
            merged.AddMember(Value(m.name, a), Value(m.value, a), a);
        for (auto& m : out.GetObject())
            merged.AddMember(Value(m.name, a), Value(m.value, a), a);
        Document answer(rapidjson::kObjectType);
        answer.AddMember(Value(command.c_str(), answer.GetAllocator()), Value(merged, answer.GetAllocator()),
                         answer.GetAllocator());
        return Serialize(answer);
    }

    if (command == "set") {
        if (!argument.IsObject()) return ErrorAnswer(command, "the set command takes an object");
        Document own(rapidjson::kObjectType);
        // Plug-in members are forwarded as they are met, while the others are collected for a
        // single SetVariables call after the loop. A plug-in's error therefore ends the request
        // before the instance's own members are set; what went to earlier plug-ins stays.
        for (const auto& m : argument.GetObject()) {
            const int i = pluginIndex(m.name.GetString());
            if (i >= 0) {
                Document answer;
                forward(std::size_t(i), Request(command, m.value), answer);
                if (IsPluginAnswerError(answer)) return Serialize(answer);
            } else {
                own.AddMember(Value(m.name, own.GetAllocator()), Value(m.value, own.GetAllocator()),
                              own.GetAllocator());
            }
        }
        if (own.MemberCount() > 0) {
            const std::string failure = instance_->SetVariables(Serialize(own), changed);
            if (!failure.empty()) return ErrorAnswer(command, failure);
        }
        return OkAnswer(command);
    }

    // Any other command: a plug-in named in its object gets it with its level removed and the
    // answer's data comes back under the plug-in's name; otherwise the first plug-in gets the
    // command as it is.
    if (argument.IsObject() && argument.MemberCount() == 1) {
        const int i = pluginIndex(argument.MemberBegin()->name.GetString());
        // With a plug-in named "wm", {"x":{"wm":{"a":1}}} is sent on as {"x":{"a":1}}, and its
        // reply {"x":{"b":2}} comes back as {"x":{"wm":{"b":2}}}.
        if (i >= 0) {
            Document answer;
            forward(std::size_t(i), Request(command, argument.MemberBegin()->value), answer);
            const auto it = answer.FindMember(command.c_str());
            // Without a member named after the command, for example in an error, there is nothing
            // to wrap and the answer goes back unchanged.
            if (it == answer.MemberEnd()) return Serialize(answer);
            Document out(rapidjson::kObjectType);
            auto& a = out.GetAllocator();
            Value wrapped(rapidjson::kObjectType);
            wrapped.AddMember(Value(plugins[std::size_t(i)].shortName.c_str(), a), Value(it->value, a), a);
            out.AddMember(Value(command.c_str(), a), wrapped, a);
            return Serialize(out);
        }
    }
    if (plugins.empty()) return ErrorAnswer(command, "unknown command");
    bool pluginChanged = false;
    // The original text is forwarded rather than the parsed document, so further members reach the
    // plug-in as well. Its reply is returned without being parsed.
    const std::string reply = plugins[0].plugin->Json(pluginClients_[0], request, &pluginChanged);
    if (pluginChanged) *changed = true;
    return reply;
}

}  // namespace veldor
