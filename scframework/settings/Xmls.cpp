// The XML mapping library: reading with Boost.PropertyTree and copying element texts onto members.
#include "scframework/settings/Xmls.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "platform/FileTrust.h"

namespace xmls {

namespace pt = boost::property_tree;

// Extraction skips leading whitespace and stops at the first character that is no digit, so "
// 42abc" gives 42. The text itself is left as it was.
int32_t xInt::value() const
{
    std::istringstream in(text);
    int32_t v = 0;
    in >> v;
    // On overflow the extraction stores the nearest limit in v and sets the fail bit. Without this
    // test "3000000000" would read as 2147483647 instead of 0.
    if (in.fail()) return 0;
    return v;
}

void xInt::setValue(int32_t value)
{
    text = std::to_string(value);
}

bool xBool::value() const
{
    // Nothing is trimmed here, so " true" has five characters and reads as false, as do "1" and
    // "yes".
    if (text.size() != 4) return false;
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper == "TRUE";
}

void CollectionBase::clear()
{
    // Elements that are missing from the owned map, or marked false there, are only dropped from
    // the list and not deleted.
    for (Serializable* element : elements) {
        auto it = owned.find(element);
        if (it != owned.end() && it->second) delete element;
    }
    elements.clear();
    owned.clear();
}

// The registration keeps the address of the member's text, so the member must stay in place as
// long as this object is used for reading. The default overwrites the current text, so
// registration has to come before loading.
void Serializable::registerMember(const std::string& name, MemberBase& member, const std::string& defaultText)
{
    m_members.push_back({name, &member.text});
    member.text = defaultText;
}

void Serializable::registerCollection(const std::string& name, CollectionBase& collection)
{
    collection.name = name;
    m_collections.push_back(&collection);
}

void Serializable::registerSubObject(const std::string& typeName, Serializable& object)
{
    m_subObjects.push_back({typeName, &object});
}

namespace {

std::string attribute(const pt::ptree& element, const char* name)
{
    return element.get<std::string>(std::string("<xmlattr>.") + name, std::string());
}

// Bounds the recursion through nested "Class" elements; configuration files are outside input.
constexpr int kMaxDepth = 32;

}  // namespace

// Maps in three passes: properties, then sub-objects, then collections, whatever their order in
// the file. Unknown names are ignored. Of two properties with one name the later wins, while
// repeated collections append to what is already there.
void Serializable::fromPropertyTree(const pt::ptree& node)
{
    // The count is shared by all objects on the thread, because the recursion moves from one
    // object to another. At the limit the deeper node is skipped without an error: 32 levels are
    // mapped, the 33rd is not.
    static thread_local int depth = 0;
    if (depth >= kMaxDepth) return;
    ++depth;
    // Lowers the count on exceptions too; otherwise a throw would leave it raised and cut short
    // later loads on this thread.
    struct DepthGuard
    {
        ~DepthGuard() { --depth; }
    } guard;

    for (const auto& [childName, child] : node) {
        if (childName != "Property") continue;
        const std::string name = attribute(child, "Name");
        for (auto& reg : m_members)
            if (reg.name == name) *reg.text = child.data();
    }
    for (const auto& [childName, child] : node) {
        if (childName != "Class") continue;
        const std::string type = attribute(child, "Type");
        for (auto& reg : m_subObjects)
            if (reg.typeName == type) reg.object->fromPropertyTree(child);
    }
    for (const auto& [childName, child] : node) {
        if (childName != "Collection") continue;
        const std::string name = attribute(child, "Name");
        for (CollectionBase* collection : m_collections) {
            if (collection->name != name) continue;
            for (const auto& [itemName, item] : child) {
                // The reader stores attributes as a child node, which must not become an element.
                // Any other child makes one, whatever its tag name.
                if (itemName == "<xmlattr>" || itemName == "<xmlcomment>") continue;
                collection->newElement()->fromPropertyTree(item);
            }
        }
    }
}

namespace {

// The XML reader recurses once per nesting level, so the nesting is bounded before it runs.
constexpr int kMaxNesting = 256;

// A missing terminator gives the document's end, which stops the scan and leaves the malformed
// text to the XML reader.
size_t skipPast(const std::string& doc, size_t pos, const char* terminator)
{
    size_t end = doc.find(terminator, pos);
    return end == std::string::npos ? doc.size() : end + std::char_traits<char>::length(terminator);
}

// Counts open elements without building a tree: "<a><b/></a>" goes to 1, stays at 1 for the
// self-closing tag and returns to 0.
bool nestingWithinBounds(const std::string& doc)
{
    int depth = 0;
    size_t i = 0;
    while (i < doc.size()) {
        if (doc[i] != '<') {
            ++i;
            continue;
        }
        // Comments and CDATA sections may contain "<" that opens nothing. Both must be tested
        // before the plain "<!" case, which would end them at the first ">".
        if (doc.compare(i, 4, "<!--") == 0) {
            i = skipPast(doc, i + 4, "-->");
        } else if (doc.compare(i, 9, "<![CDATA[") == 0) {
            i = skipPast(doc, i + 9, "]]>");
        } else if (doc.compare(i, 2, "<?") == 0) {
            i = skipPast(doc, i + 2, "?>");
        } else if (doc.compare(i, 2, "<!") == 0) {
            i = skipPast(doc, i + 2, ">");
        } else if (doc.compare(i, 2, "</") == 0) {
            --depth;
            i = skipPast(doc, i + 2, ">");
        } else {
            // An opening tag: find its end outside quoted attribute values.
            size_t j = i + 1;
            char quote = 0;
            while (j < doc.size()) {
                char c = doc[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
                ++j;
            }
            bool selfClosing = j < doc.size() && j > i + 1 && doc[j - 1] == '/';
            // 256 open elements pass; the 257th ends the scan.
            if (!selfClosing && ++depth > kMaxNesting) return false;
            i = j + 1;
        }
    }
    return true;
}

// Takes the document by value so that the byte-order mark can be erased without touching the
// caller's text.
bool loadFromDocument(std::string document, Serializable& object)
{
    try {
        if (document.size() > kMaxDocumentSize) return false;
        // A UTF-8 byte-order mark is accepted; the XML reader itself does not skip it.
        if (document.size() >= 3 && document.compare(0, 3, "\xEF\xBB\xBF") == 0) document.erase(0, 3);
        if (!nestingWithinBounds(document)) return false;
        std::istringstream in(document);
        pt::ptree tree;
        pt::read_xml(in, tree, pt::xml_parser::no_comments);
        if (tree.empty()) return false;
        // Throws when there is no "Settings", which the handler below turns into false. Mapping
        // starts only after the whole document has been parsed, so a parse error leaves the object
        // unchanged.
        const pt::ptree& settings = tree.get_child("Settings");
        if (settings.empty()) return false;
        object.fromPropertyTree(settings);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool loadFromXmlFile(const std::string& path, Serializable& object)
{
    try {
        std::string document, why;
        if (scframework::platform::readRegularFile(path, kMaxDocumentSize, document, why) !=
            scframework::platform::RegularFileRead::Read)
            return false;
        return loadFromDocument(std::move(document), object);
    } catch (const std::exception&) {
        return false;
    }
}

bool loadFromXmlText(const std::string& document, Serializable& object)
{
    return loadFromDocument(document, object);
}

}  // namespace xmls
