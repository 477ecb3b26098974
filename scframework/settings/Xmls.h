// A small read-only mapping from XML elements onto registered object members (the configuration file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace xmls {

/// One mapped value, always kept as the text it had in the XML (or was last assigned).
class MemberBase
{
public:
    virtual ~MemberBase() = default;
    std::string text;
};

/// A text member: read and assigned as it stands.
class xString : public MemberBase
{
public:
    xString() = default;
    xString& operator=(const std::string& value)
    {
        text = value;
        return *this;
    }
    const std::string& value() const { return text; }
};

/// An integer member: a signed 32-bit decimal text, converted only when read.
class xInt : public MemberBase
{
public:
    xInt() { text = "0"; }
    /// The value of the leading decimal number (whitespace and sign allowed); 0 when none or out of range.
    int32_t value() const;
    void setValue(int32_t value);
    xInt& operator=(int32_t value)
    {
        setValue(value);
        return *this;
    }
};

/// A boolean member: true only for the text "TRUE" in any letter case.
class xBool : public MemberBase
{
public:
    xBool() { text = "false"; }
    bool value() const;
    xBool& operator=(bool value)
    {
        text = value ? "true" : "false";
        return *this;
    }
};

class Serializable;

/// A list of child objects made while reading a "Collection" element.
class CollectionBase
{
public:
    virtual ~CollectionBase() = default;
    /// Creates, appends and returns a new element (owned by the collection).
    virtual Serializable* newElement() = 0;
    /// Deletes the owned elements and empties the collection.
    void clear();

    std::string name;
    std::vector<Serializable*> elements;
    std::map<Serializable*, bool> owned;
};

/// A collection of T, where T derives from Serializable and registers its members in its constructor.
template <class T>
class Collection : public CollectionBase
{
public:
    Collection() = default;
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;
    ~Collection() override { clear(); }

    Serializable* newElement() override
    {
        auto element = std::make_unique<T>();
        T* raw = element.get();
        elements.push_back(raw);
        owned[raw] = true;
        element.release();
        return raw;
    }
    size_t size() const { return elements.size(); }
    const T& at(size_t i) const { return *static_cast<const T*>(elements.at(i)); }
};

/// Base of every mapped object. Derived constructors register their members.
class Serializable
{
public:
    Serializable() = default;
    Serializable(const Serializable&) = delete;
    Serializable& operator=(const Serializable&) = delete;
    virtual ~Serializable() = default;

    /// Registers a member under an element name and gives it its default text.
    void registerMember(const std::string& name, MemberBase& member, const std::string& defaultText);
    /// Registers a collection, matched against a "Collection" element's "Name" attribute.
    void registerCollection(const std::string& name, CollectionBase& collection);
    /// Registers a sub-object, matched against a "Class" element's "Type" attribute.
    void registerSubObject(const std::string& typeName, Serializable& object);

    /// Copies the texts of the node's "Property", "Class" and "Collection" children onto the registrations.
    void fromPropertyTree(const boost::property_tree::ptree& node);

    std::string className = "Serializable";
    std::string version = "1";

private:
    struct MemberRegistration
    {
        std::string name;
        std::string* text;
    };
    struct SubObjectRegistration
    {
        std::string typeName;
        Serializable* object;
    };
    std::vector<MemberRegistration> m_members;
    std::vector<SubObjectRegistration> m_subObjects;
    std::vector<CollectionBase*> m_collections;
};

/// Configuration files are small; a larger document is refused before parsing.
constexpr std::size_t kMaxDocumentSize = 4 * 1024 * 1024;

/// Reads an XML file and maps its first "Settings" element onto the object. False on any error (file
/// missing, unreadable, not a regular file or larger than kMaxDocumentSize, malformed XML, no "Settings",
/// an empty "Settings"); the object then keeps its texts. Never blocks on a FIFO or device of that name;
/// never throws a standard exception.
bool loadFromXmlFile(const std::string& path, Serializable& object);

/// The same over a document held in memory.
bool loadFromXmlText(const std::string& document, Serializable& object);

}  // namespace xmls
