/*
 * Checks the constant XML text of GetProcessDescriptionXML, both its layout and its agreement with
 * the code around it: the status texts and the members of the JSON form. Before each test the
 * fixture parses a private copy and keeps the root element; the tests then look up nodes by path
 * or walk the whole tree. Nodes, names and values all point into that copy or belong to the
 * document, so they are valid only within the test. Several lists are compared exactly and in
 * order, so a change to the description needs the matching change here.
 */
#include "watermark/processing_description.h"
#include "watermark/wm_state.h"
#include "watermark/wm_status.h"

#include "framework/json_types.h"

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace watermark {
namespace {

using Node = rapidxml::xml_node<char>;

// rapidxml parses in place: every test works on its own copy of the text.
class Description : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* text = GetProcessDescriptionXML();
        // The extra character is the terminating zero, which rapidxml needs to find the end of the
        // text. The constant itself must not be parsed, because the parser writes into its input.
        buffer_.assign(text, text + std::strlen(text) + 1);
        // Flag 0 makes nodes for elements and text but drops comments and the declaration without
        // a trace. A fatal failure here or below keeps the test body from running on a null root.
        ASSERT_NO_THROW(doc_.parse<0>(buffer_.data()));
        root_ = doc_.first_node();
        ASSERT_NE(root_, nullptr);
    }

    // A null name matches every child, text nodes included. The result is in document order and
    // holds direct children only.
    static std::vector<const Node*> Children(const Node* node, const char* name = nullptr) {
        std::vector<const Node*> out;
        for (const Node* c = node->first_node(name); c != nullptr; c = c->next_sibling(name))
            out.push_back(c);
        return out;
    }
    static std::string Attr(const Node* node, const char* name) {
        const auto* a = node->first_attribute(name);
        return a == nullptr ? std::string("<none>") : std::string(a->value(), a->value_size());
    }
    static std::vector<std::string> AttrNames(const Node* node) {
        std::vector<std::string> out;
        for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute())
            out.emplace_back(a->name());
        return out;
    }
    // Starts below the root and takes the first child of each name, so later siblings of the same
    // name are out of reach. A missing step gives null.
    const Node* Path(std::initializer_list<const char*> names) const {
        const Node* node = root_;
        for (const char* n : names) {
            node = node->first_node(n);
            if (node == nullptr) return nullptr;
        }
        return node;
    }
    // Visits the node itself before its children, so anything collected on the way is in document
    // order.
    template <class F>
    static void Walk(const Node* node, F&& visit) {
        visit(node);
        for (const Node* c = node->first_node(); c != nullptr; c = c->next_sibling())
            Walk(c, visit);
    }

    // Must not be resized or reassigned after the parse, as the tree points into it.
    std::vector<char> buffer_;
    rapidxml::xml_document<char> doc_;
    const Node* root_ = nullptr;
};

// The text as the layout rule writes the parsed tree: one element per line, one blank per
// level, attributes as they stand, every element closed by its own end tag.
std::string Canonical(const Node* node, int depth) {
    // One blank per level: the root has none, its children one, their children two.
    const std::string indent(static_cast<std::size_t>(depth), ' ');
    std::string out = indent;
    out.append("<").append(node->name());
    for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
        // Values are written as parsed, without escaping. An entity such as &amp; in the text
        // would come back as a plain & and fail the comparison.
        out.append(" ").append(a->name()).append("=\"").append(a->value()).append("\"");
    }
    out.append(">");
    // An element without children keeps both tags on one line, as in <defines></defines>;
    // otherwise the end tag gets its own line at the element's indent.
    if (node->first_node() != nullptr) {
        out += "\n";
        for (const Node* c = node->first_node(); c != nullptr; c = c->next_sibling()) {
            // The line end is added by the caller, so the text for the root has none after its
            // last tag.
            out.append(Canonical(c, depth + 1)).append("\n");
        }
        out.append(indent);
    }
    out.append("</").append(node->name()).append(">");
    return out;
}

TEST_F(Description, IsTheSameConstantText) {
    const char* first = GetProcessDescriptionXML();
    // Both sides are const char*, so this compares addresses: a second call must return the same
    // storage.
    EXPECT_EQ(GetProcessDescriptionXML(), first);
    EXPECT_EQ(std::string(GetProcessDescriptionXML()), std::string(first));
}

TEST_F(Description, FollowsTheLayoutRule) {
    EXPECT_EQ(doc_.first_node()->next_sibling(), nullptr) << "one root element";
    Walk(root_,
         [](const Node* n) { EXPECT_EQ(n->type(), rapidxml::node_element) << "no text or declaration"; });
    // Compares every byte, which also catches what the parser drops silently: comments, a
    // declaration, stray white space or single quotes.
    EXPECT_EQ(Canonical(root_, 0), std::string(GetProcessDescriptionXML()));
}

TEST_F(Description, RootAndTopLevelsInOrder) {
    EXPECT_STREQ(root_->name(), "process");
    EXPECT_EQ(AttrNames(root_), (std::vector<std::string>{"title", "default_name", "preset_extension"}));
    EXPECT_EQ(Attr(root_, "title"), "Tresil.NX");
    EXPECT_EQ(Attr(root_, "default_name"), "");
    EXPECT_EQ(Attr(root_, "preset_extension"), "wm");
    std::vector<std::string> names;
    for (const Node* c : Children(root_))
        names.emplace_back(c->name());
    EXPECT_EQ(names, (std::vector<std::string>{"defines", "scales", "structs", "objects", "preset",
                                               "settings", "statusbar", "vutable", "channelbar", "options"}));
    for (const char* empty : {"defines", "preset", "vutable", "channelbar", "options"}) {
        // No child node of any kind, so text inside these elements would fail as well.
        EXPECT_EQ(root_->first_node(empty)->first_node(), nullptr) << empty;
    }
    const Node* settingsObject = Path({"settings", "object"});
    ASSERT_NE(settingsObject, nullptr);
    EXPECT_EQ(AttrNames(settingsObject), (std::vector<std::string>{"id", "object", "title"}));
    EXPECT_EQ(Attr(settingsObject, "id"), "wm");
    EXPECT_EQ(Attr(settingsObject, "object"), "tresil");
}

TEST_F(Description, AttributesStandInTheirOrder) {
    // A var's attributes are a subsequence of this order; a scale begins with mode and id.
    const std::vector<std::string> varOrder = {"id", "channel", "scale", "struct", "default", "title"};
    Walk(root_, [&](const Node* n) {
        const std::vector<std::string> names = AttrNames(n);
        if (std::strcmp(n->name(), "var") == 0) {
            std::size_t at = 0;
            for (const std::string& name : names) {
                // The index only moves forward. The names id, scale, title stop at 0, 2 and 5;
                // with scale before channel the search for channel runs from 2 to 6, the end, and
                // fails. An unknown name ends there too.
                while (at < varOrder.size() && varOrder[at] != name)
                    ++at;
                EXPECT_LT(at, varOrder.size()) << "var " << Attr(n, "id") << ": " << name << " out of order";
            }
            // Two bools that must differ: a var with both attributes fails, and so does one with
            // neither.
            EXPECT_NE(n->first_attribute("scale") != nullptr, n->first_attribute("struct") != nullptr)
                << "var " << Attr(n, "id") << " has a scale or a struct";
        } else if (std::strcmp(n->name(), "scale") == 0) {
            // A fatal failure in the lambda leaves only this call; the walk goes on with the next
            // node.
            ASSERT_GE(names.size(), 2u);
            EXPECT_EQ(names[0], "mode");
            EXPECT_EQ(names[1], "id");
        }
    });
}

TEST_F(Description, StatusScaleNumbersMatchTheStatusTexts) {
    const Node* status = nullptr;
    for (const Node* s : Children(Path({"scales"}), "scale")) {
        if (Attr(s, "id") == "tresil_status") status = s;
    }
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Attr(status, "mode"), "enum");
    const auto values = Children(status, "value");
    // Fatal, because the indexes below go up to 17.
    ASSERT_EQ(values.size(), 18u);
    EXPECT_EQ(Attr(values[12], "id"), "Running");
    EXPECT_EQ(Attr(values[12], "name"), "Running");
    // The position of a value in the scale is its status code, so inserting or moving one shifts
    // all those after it. Codes whose status text is empty are not compared.
    for (int code = 0; code < 18; ++code) {
        const std::string shown = TresilStatusText(static_cast<tresil_status>(code));
        if (!shown.empty()) {
            EXPECT_EQ(Attr(values[static_cast<std::size_t>(code)], "name"), shown) << code;
        }
    }
}

TEST_F(Description, EveryVariableIsAMemberOfTheJsonForm) {
    framework::JsonValue form;
    // A default state is enough, since only the presence of members is tested, not their values.
    ASSERT_TRUE(WmGetJSON(form, WmState(), 0).ok);
    const framework::JsonValue& presetLevel = form["settings"]["wm"];
    const framework::JsonValue& vuLevel = form["vu"]["settings"]["wm"];

    const Node* object = Path({"objects", "object"});
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Attr(object, "id"), "tresil");
    struct Case {
        const char* group;
        // Points into form, which has to outlive the table: settings.wm for the preset group,
        // vu.settings.wm for the vu group.
        const framework::JsonValue* level;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"preset", &presetLevel, {"on", "channelname"}},
        {"vu",
         &vuLevel,
         {"status", "error", "display_error", "cur_id", "cur_channel", "channels_name", "showstatus",
          "show"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        for (const Node* var : Children(object->first_node(c.group), "var")) {
            ids.push_back(Attr(var, "id"));
            EXPECT_TRUE(c.level->HasMember(ids.back().c_str())) << c.group << "." << ids.back();
        }
        // HasMember covers one direction only; this list also fails when a var is added, removed
        // or moved in the description.
        EXPECT_EQ(ids, c.ids) << c.group;
    }
    EXPECT_TRUE(vuLevel["show"].HasMember("channelname"));
}

TEST_F(Description, ReferencedScalesAndStructsAreDeclared) {
    std::set<std::string> scales, structs;
    for (const Node* s : Children(Path({"scales"}), "scale"))
        scales.insert(Attr(s, "id"));
    for (const Node* s : Children(Path({"structs"}), "struct"))
        structs.insert(Attr(s, "id"));
    // The sets are compared whole, so a scale that no var refers to still has to be listed here.
    EXPECT_EQ(scales,
              (std::set<std::string>{"dB", "on", "string", "channelid", "tresil_status", "bs1770_vutype"}));
    EXPECT_EQ(structs, (std::set<std::string>{"show", "peakhold", "peakhold_stereo", "vupeakhold_stereo"}));
    Walk(root_, [&](const Node* n) {
        if (std::strcmp(n->name(), "var") != 0) return;
        if (n->first_attribute("scale")) {
            EXPECT_EQ(scales.count(Attr(n, "scale")), 1u) << Attr(n, "id");
        }
        if (n->first_attribute("struct")) {
            EXPECT_EQ(structs.count(Attr(n, "struct")), 1u) << Attr(n, "id");
        }
    });
}

TEST_F(Description, PagesAndStatusBarNameTheVariables) {
    struct Case {
        std::vector<const char*> path;
        std::vector<std::string> vars;  // the var attributes below the node, in document order
    };
    const Case cases[] = {
        {{"objects", "object", "workspace"}, {"on", "channelname", "status", "cur_channel", "cur_id"}},
        {{"statusbar"}, {"status", "cur_channel"}},
    };
    for (const Case& c : cases) {
        const Node* node = root_;
        // first_node takes the first workspace; the second one is checked separately below.
        for (const char* n : c.path)
            node = node->first_node(n);
        ASSERT_NE(node, nullptr);
        std::vector<std::string> vars;
        // Any element with a var attribute counts, at any depth and including the start node.
        Walk(node, [&](const Node* n) {
            if (n->first_attribute("var")) vars.push_back(Attr(n, "var"));
        });
        EXPECT_EQ(vars, c.vars);
    }
    const auto workspaces = Children(Path({"objects", "object"}), "workspace");
    ASSERT_EQ(workspaces.size(), 2u);
    EXPECT_EQ(Attr(workspaces[1], "id"), "process_id_dyn");
    EXPECT_EQ(AttrNames(workspaces[1]),
              (std::vector<std::string>{"id", "flavor", "bypassvar", "statevar", "valuevar"}));
    // Compared as plain text. The names in it, status, display_error, cur_channel and cur_id, are
    // also ids in the vu group, so renaming a variable there means changing these strings too.
    EXPECT_EQ(Attr(workspaces[1], "statevar"), "status:display_error@Status");
    EXPECT_EQ(Attr(workspaces[1], "valuevar"), "cur_channel@Channel|cur_id@ID");
    const Node* bar = Path({"statusbar", "metertext"});
    EXPECT_EQ(AttrNames(bar),
              (std::vector<std::string>{"var", "object_path", "showvar", "title", "varerror"}));
    // The path spells out the level vu, settings, wm of the JSON form, where
    // EveryVariableIsAMemberOfTheJsonForm requires showstatus and display_error to exist.
    EXPECT_EQ(Attr(bar, "showvar"), "/vu.settings.wm.showstatus");
    EXPECT_EQ(Attr(bar, "varerror"), "/vu.settings.wm.display_error");
}

}  // namespace
}  // namespace watermark
