// Directory attributes and LDAP attributes. A mapped attribute (the table
// of settings.cpp, or the mapping file) is held in its LDAP attribute in the
// form of its syntax:
//   1  a DN below the tree's root (memberOf: the groups' member instead)
//   2  the text
//   8  the number in decimal, as a signed 32-bit number
//   9  the bytes
//   15 FLAGS#TARGET#CLASS (see EncodePolicyReference)
// An attribute that a mapping cannot hold exactly (another syntax or
// spelling than the table's, no values, a part limit of its own, values
// the LDAP attribute would merge or refuse) is kept whole in qmAttribute as
// the JSON text of its explicit form, so that it reads back as it was.
#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

bool EqualAsciiFolded(const std::string &left, const std::string &right)
{
    return qmcommon::EqualFoldedAscii(left, right);
}

// EncodeValue turns down text that has a lone surrogate, because it has no well-formed UTF-8 form
// that would read back as the same text.
bool HasLoneSurrogate(const WideString &text)
{
    for (size_t i = 0; i < text.size();) {
        uint32_t point = 0;
        i += qmcommon::NextUtf16(text.data() + i, text.data() + text.size(), &point);
        if (point == qmcommon::kNoCodePoint) return true;
    }
    return false;
}

// The form in which LDAP's string matching compares a value: runs of
// blanks as one, none at either end, A-Z folded. Two values of one
// attribute that meet here are kept in qmAttribute instead.
std::string MatchingForm(const std::string &text)
{
    // A blank is only noted here and is written when a later character needs it, so leading and
    // trailing blanks never reach the result: "  Big  Red " gives "big red". Text of blanks alone
    // gives an empty form, which EncodeValue takes as a reason to refuse the value.
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(qmcommon::FoldAscii(c));
    }
    return out;
}

// Escapes one field so that ReadField can find its end. An empty string adds nothing, while an
// absent one adds "\-". The two stay apart because '-' is never escaped: a text that is itself
// "\-" goes out as "\\-". Working byte by byte is sound in UTF-8, where no part of a multi-byte
// character equals '\' or '#'.
void AppendField(std::string &out, bool present, const WideString &text)
{
    if (!present) {
        out += "\\-";
        return;
    }
    for (char c : Utf8FromWide(text)) {
        if (c == '\\' || c == '#') out.push_back('\\');
        out.push_back(c);
    }
}

// One field of a policy reference from `at` to its '#' or the end.
bool ReadField(const std::string &text, size_t &at, bool last, bool &present, WideString &field)
{
    // "\-" means absent only when it fills the whole field: up to the end of the text for the last
    // field, up to a '#' for an earlier one. Anything else that starts with "\-" falls through to
    // the loop, which refuses it as an unknown escape.
    if (text.compare(at, 2, "\\-") == 0 &&
        (at + 2 == text.size() ? last : (!last && text[at + 2] == '#'))) {
        present = false;
        field.clear();
        // Leaves `at` behind the separator, as the loop below does, so that the next call starts
        // on its own field.
        at += last ? 2 : 3;
        return true;
    }
    std::string utf8;
    for (;;) {
        // The end of the text closes the last field only; an earlier field must be closed by a
        // '#'. In the same way a bare '#' inside the last field is refused below, since it would
        // begin a field too many.
        if (at == text.size()) {
            if (!last) return false;
            break;
        }
        const char c = text[at++];
        if (c == '#') {
            if (last) return false;
            break;
        }
        if (c == '\\') {
            if (at == text.size() || (text[at] != '\\' && text[at] != '#')) return false;
            utf8.push_back(text[at++]);
        } else {
            utf8.push_back(c);
        }
    }
    present = true;
    return WideFromServerText(utf8, field);
}

// Reads a decimal number in either signed or unsigned 32-bit form. The result is the same bit
// pattern: "-1" and "4294967295" both give 0xFFFFFFFF. On false, number is left as it was.
bool ParseNumber(const std::string &text, uint32_t &number)
{
    // Eleven characters are just enough for "-2147483648", and they keep the 64-bit sum below from
    // overflowing before the range is checked.
    if (text.empty() || text.size() > 11) return false;
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) i = 1;
    if (i == text.size()) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value < -2147483648ll || value > 4294967295ll) return false;
    number = static_cast<uint32_t>(value);
    return true;
}

void AddAttribute(EntryPlan &plan, const std::string &name, std::vector<std::string> values)
{
    plan.attributes.emplace_back(name, std::move(values));
}

// The naming attribute and object classes that every entry of ours has.
bool StartEntry(const std::string &dn, bool placeholder, bool partition,
                const std::string &partition_class, EntryPlan &plan, std::string &problem)
{
    plan.dn = dn;
    plan.placeholder = placeholder;
    plan.partition = partition;
    std::string type, value;
    if (!FirstRdn(dn, type, value)) {
        problem = "no usable DN: " + dn;
        return false;
    }
    std::vector<std::string> classes = {"qmObject"};
    if (placeholder) classes.push_back("qmPlaceholder");
    if (partition) classes.push_back(partition_class);
    AddAttribute(plan, "objectClass", classes);
    // LDAP wants the value that names an entry to be among the entry's attributes too, so the
    // first part of the DN is repeated here.
    AddAttribute(plan, type, {value});
    return true;
}

// Counts the parts of the dotted name, so "a.b.c" has depth 3. This is the depth below the tree's
// root, not that of the full DN, and a parent is always one less than its child; PlanDocument
// sorts by it.
size_t DepthOf(const WideString &name)
{
    size_t depth = 1;
    for (char16_t unit : name)
        if (unit == u'.') ++depth;
    return depth;
}

// The groups of a "Group Membership" held through memberOf: each value must
// come back from the server as it was written.
bool PlanGroups(const Attribute &attribute, const Settings &settings, const std::string &root_dn,
                EntryPlan &plan)
{
    std::vector<std::string> groups;
    // Starting with the entry's own key makes a group that is the object itself fail just as a
    // group listed twice does.
    std::unordered_set<std::string> keys = {MatchingKey(plan.dn)};
    for (const Value &value : attribute.values) {
        std::string dn;
        WideString back;
        if (!DnOfName(value.text, root_dn, settings.naming_attributes, dn) ||
            !NameOfDn(dn, root_dn, back) || back != value.text || !keys.insert(MatchingKey(dn)).second)
            return false;
        groups.push_back(dn);
    }
    // Set only once every value has passed, so a refusal leaves the plan without groups.
    // PlanDocument relies on that to tell whether the membership goes through member values.
    plan.groups = std::move(groups);
    return true;
}

// Holds all the values of an attribute or none: one that cannot be encoded, or two that the server
// would compare as equal, send the whole attribute to qmAttribute. For text, "Sales" and "sales "
// meet in the form "sales" and are refused. The plan is touched only after the last value has
// passed.
bool PlanMapped(const AttributeMapping &mapping, const Attribute &attribute,
                const Settings &settings, const std::string &root_dn, EntryPlan &plan)
{
    std::vector<std::string> values, forms;
    for (const Value &value : attribute.values) {
        std::string encoded;
        if (!EncodeValue(mapping, value, root_dn, settings.naming_attributes, encoded)) return false;
        // Bytes are compared exactly; the blank and case rules apply to the other syntaxes.
        const std::string form =
            mapping.syntax == DIR_SYNTAX_COUNTED_BYTES ? encoded : MatchingForm(encoded);
        for (const std::string &other : forms)
            if (other == form) return false;
        forms.push_back(form);
        values.push_back(std::move(encoded));
    }
    AddAttribute(plan, mapping.ldap_name, std::move(values));
    return true;
}

} // namespace

// Finds the first attribute of that name, ignoring ASCII case, or gives null when the entry has
// none. The pointer leads into the entry itself, so it is good only while the entry lives and its
// attributes stay unchanged.
const std::vector<std::string> *EntryText::Values(const char *ldap_name) const
{
    for (const auto &attribute : attributes)
        if (EqualAsciiFolded(attribute.first, ldap_name)) return &attribute.second;
    return nullptr;
}

bool EntryText::HasObjectClass(const std::string &name) const
{
    if (const std::vector<std::string> *classes = Values("objectClass"))
        for (const std::string &value : *classes)
            if (EqualAsciiFolded(value, name)) return true;
    return false;
}

// Number 5 with target "A#B" and no class gives "5#A\#B#\-". The number is written unsigned here,
// unlike the signed form that EncodeValue uses for plain numbers.
std::string EncodePolicyReference(const Value &value)
{
    std::string out = std::to_string(value.number) + "#";
    AppendField(out, value.has_target, value.target);
    out.push_back('#');
    AppendField(out, value.has_class, value.class_name);
    return out;
}

// May leave value partly filled when it returns false; DecodeValue then starts again from an empty
// Value.
bool DecodePolicyReference(const std::string &text, Value &value)
{
    const size_t hash = text.find('#');
    if (hash == std::string::npos || hash == 0) return false;
    for (size_t i = 0; i < hash; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    const std::string digits = text.substr(0, hash);
    // The length test comes first so that strtoull cannot overflow; the second test then refuses
    // ten-digit numbers beyond 32 bits, such as 4294967296.
    if (digits.size() > 10 || std::strtoull(digits.c_str(), nullptr, 10) > 0xFFFFFFFFull) return false;
    value.number = static_cast<uint32_t>(std::strtoull(digits.c_str(), nullptr, 10));
    size_t at = hash + 1;
    // The order matters: the first read moves `at` to where the second must begin.
    return ReadField(text, at, false, value.has_target, value.target) &&
           ReadField(text, at, true, value.has_class, value.class_name) && at == text.size();
}

bool EncodeValue(const AttributeMapping &mapping, const Value &value, const std::string &root_dn,
                 const std::vector<std::string> &naming_attributes, std::string &encoded)
{
    switch (mapping.syntax) {
    case DIR_SYNTAX_NUMBER:
        // Numbers above 2147483647 go out negative: 4294967295 is written as "-1", which
        // ParseNumber turns back into the same 32 bits.
        encoded = std::to_string(static_cast<int32_t>(value.number));
        return true;
    case DIR_SYNTAX_COUNTED_BYTES:
        encoded.assign(value.bytes.begin(), value.bytes.end());
        return !encoded.empty();
    case DIR_SYNTAX_POLICY_REFERENCE:
        if (HasLoneSurrogate(value.target) || HasLoneSurrogate(value.class_name)) return false;
        encoded = EncodePolicyReference(value);
        return true;
    case DIR_SYNTAX_DIRECTORY_NAME: {
        WideString back;
        // The name is converted back and compared exactly, so one whose spelling would change on
        // the way through a DN is refused and keeps its own spelling in qmAttribute.
        return DnOfName(value.text, root_dn, naming_attributes, encoded) &&
               NameOfDn(encoded, root_dn, back) && back == value.text;
    }
    default:
        if (HasLoneSurrogate(value.text)) return false;
        encoded = Utf8FromWide(value.text);
        // Text that is empty or only blanks has an empty matching form and is left to qmAttribute.
        return !MatchingForm(encoded).empty();
    }
}

Value DecodeValue(const AttributeMapping &mapping, const std::string &bytes,
                  const std::string &root_dn)
{
    Value value;
    bool ok = false;
    switch (mapping.syntax) {
    case DIR_SYNTAX_NUMBER:
        ok = ParseNumber(bytes, value.number);
        break;
    case DIR_SYNTAX_COUNTED_BYTES:
        value.bytes.assign(bytes.begin(), bytes.end());
        ok = true;
        break;
    case DIR_SYNTAX_POLICY_REFERENCE:
        ok = DecodePolicyReference(bytes, value);
        break;
    case DIR_SYNTAX_DIRECTORY_NAME:
        ok = NameOfDn(bytes, root_dn, value.text);
        break;
    default:
        ok = WideFromServerText(bytes, value.text);
        break;
    }
    if (!ok) {
        // Drops whatever a failed decoder had already filled in, so that an error value carries no
        // half-read data.
        value = Value();
        value.error = DIRSIM_ERR_BAD_VALUE;
    }
    return value;
}

// Both the syntax and the name must fit. Such a mapping is read like others but never written into
// the entry: PlanObject turns its values into groups to join instead.
bool IsMemberOfMapping(const AttributeMapping &mapping)
{
    return mapping.syntax == DIR_SYNTAX_DIRECTORY_NAME && EqualAsciiFolded(mapping.ldap_name, "memberOf");
}

// Gives null for a placeholder, and for an entry whose name can be had neither from qmName nor
// from its DN.
std::shared_ptr<Object> ObjectOfEntry(const EntryText &entry, const Settings &settings,
                                      const std::string &root_dn)
{
    if (entry.HasObjectClass("qmPlaceholder")) return nullptr;
    auto object = std::make_shared<Object>();
    const std::vector<std::string> *names = entry.Values("qmName");
    // qmName comes first because it holds the name as the object spelled it. It counts only when
    // it is a single, well-formed value of acceptable length; otherwise the name is worked out
    // from the DN.
    if (!(names && names->size() == 1 && WideFromServerText((*names)[0], object->name) &&
          !object->name.empty() && object->name.size() <= kMaxNameUnits) &&
        !NameOfDn(entry.dn, root_dn, object->name))
        return nullptr;
    object->partition = entry.HasObjectClass(settings.partition_class);
    for (const AttributeMapping &mapping : settings.mappings) {
        const std::vector<std::string> *values = entry.Values(mapping.ldap_name.c_str());
        if (!values) continue;
        Attribute attribute;
        attribute.name = mapping.directory_name;
        attribute.folded = mapping.folded;
        attribute.syntax = mapping.syntax;
        for (const std::string &bytes : *values)
            attribute.values.push_back(DecodeValue(mapping, bytes, root_dn));
        object->attributes.push_back(std::move(attribute));
    }
    if (const std::vector<std::string> *generic = entry.Values("qmAttribute"))
        for (const std::string &text : *generic) {
            Attribute attribute;
            if (!AttributeFromJson(text, attribute)) continue;
            // An attribute found in both places keeps its mapped values, and the qmAttribute copy
            // is ignored. The one exception is the group membership, whose copy may supply the
            // order.
            Attribute *mapped = nullptr;
            for (Attribute &each : object->attributes)
                if (each.folded == attribute.folded) mapped = &each;
            if (!mapped) {
                object->attributes.push_back(std::move(attribute));
            } else if (const AttributeMapping *mapping = FindMapping(settings.mappings, mapped->folded);
                       mapping && IsMemberOfMapping(*mapping) && attribute.syntax == mapped->syntax) {
                // The order of the groups as loaded, while memberOf holds
                // the same groups.
                std::vector<WideString> have, kept;
                // Both lists are folded and sorted, so only the sets of groups are compared. If B,
                // A was loaded and the server answers A, B, they match and B, A is restored. If
                // someone has since joined the object to C, they differ and the server's list
                // stands. A value that could not be decoded counts as an empty name.
                for (const Value &value : mapped->values) have.push_back(value.error ? WideString() : Fold(value.text));
                for (const Value &value : attribute.values) kept.push_back(Fold(value.text));
                std::sort(have.begin(), have.end());
                std::sort(kept.begin(), kept.end());
                if (have == kept) mapped->values = std::move(attribute.values);
            }
        }
    return object;
}

bool PlanObject(const Object &object, const Settings &settings, const std::string &root_dn,
                EntryPlan &plan, std::string &problem, bool all_generic)
{
    std::string dn;
    if (!DnOfName(object.name, root_dn, settings.naming_attributes, dn)) {
        problem = "object \"" + Utf8FromWide(object.name) + "\": no DN can stand for this name";
        return false;
    }
    if (!StartEntry(dn, false, object.partition, settings.partition_class, plan, problem)) return false;
    plan.name = object.name;
    plan.depth = DepthOf(object.name);
    // Keeps the exact spelling of the name, which ObjectOfEntry prefers to the one it could
    // rebuild from the DN.
    AddAttribute(plan, "qmName", {Utf8FromWide(object.name)});
    std::vector<std::string> generic;
    for (const Attribute &attribute : object.attributes) {
        const AttributeMapping *mapping = FindMapping(settings.mappings, attribute.folded);
        // The mapped form records neither the attribute's spelling, its syntax nor a part limit,
        // so each must be what the mapping implies. An attribute without values could not be seen
        // in the LDAP attribute at all. With all_generic nothing fits, so the plan joins no groups
        // either.
        const bool fits = !all_generic && mapping && attribute.name == mapping->directory_name &&
                          attribute.syntax == mapping->syntax && attribute.values_per_part == 0 &&
                          !attribute.values.empty();
        bool held = false;
        if (fits && IsMemberOfMapping(*mapping)) {
            held = PlanGroups(attribute, settings, root_dn, plan);
            // memberOf gives the groups in the order they were joined; the
            // order of the file is kept beside it, so that the joins can
            // go out all at once.
            if (held && plan.groups.size() > 1) generic.push_back(AttributeToJson(attribute));
        } else if (fits)
            held = PlanMapped(*mapping, attribute, settings, root_dn, plan);
        if (!held) generic.push_back(AttributeToJson(attribute));
    }
    if (!generic.empty()) AddAttribute(plan, "qmAttribute", std::move(generic));
    return true;
}

// Writes no qmName and leaves plan.name to the caller. The class qmPlaceholder makes ObjectOfEntry
// pass over the entry when it is read.
bool PlanPlaceholder(const std::string &dn, size_t depth, EntryPlan &plan, std::string &problem)
{
    plan.depth = depth;
    return StartEntry(dn, true, false, std::string(), plan, problem);
}

// The list depends on the settings alone, not on what one object holds. memberOf is left out
// because its values come from the groups' member.
std::vector<std::string> WrittenAttributes(const Settings &settings)
{
    std::vector<std::string> names = {"qmName", "qmAttribute"};
    for (const AttributeMapping &mapping : settings.mappings)
        if (!IsMemberOfMapping(mapping)) names.push_back(mapping.ldap_name);
    return names;
}

// Merges objects of one name, plans each, adds placeholders for what is missing, sorts parents
// first and last looks for names that would collide. On false, plans may be partly filled and must
// not be used.
bool PlanDocument(const Document &document, const Settings &settings, const std::string &root_dn,
                  std::vector<EntryPlan> &plans, std::string &problem)
{
    // The last of several objects of one name stands, as in the file store.
    std::vector<std::shared_ptr<const Object>> objects;
    std::unordered_map<WideString, size_t> index;
    for (const auto &object : document.objects) {
        const WideString key = Fold(object->name);
        auto found = index.find(key);
        if (found != index.end()) {
            // The later object takes the earlier one's place in the order, so the positions held
            // in index stay right.
            objects[found->second] = object;
        } else {
            index.emplace(key, objects.size());
            objects.push_back(object);
        }
    }
    plans.clear();
    for (const auto &object : objects) {
        EntryPlan plan;
        if (!PlanObject(*object, settings, root_dn, plan, problem)) return false;
        plan.object = object;
        plans.push_back(std::move(plan));
    }
    // Containers and groups that the document names but does not hold.
    std::unordered_map<WideString, bool> placed;
    auto place = [&](const WideString &name) -> bool {
        // Climbs from the name itself to the top: "a.b.c" looks at "a.b.c", "b.c" and "c", and
        // adds a placeholder for each that is neither an object nor placed already.
        for (WideString above = name; !above.empty(); above = ParentOfName(above)) {
            const WideString key = Fold(above);
            if (index.count(key) || placed.count(key)) continue;
            placed.emplace(key, true);
            std::string dn;
            if (!DnOfName(above, root_dn, settings.naming_attributes, dn)) {
                problem = "container \"" + Utf8FromWide(above) + "\": no DN can stand for this name";
                return false;
            }
            EntryPlan plan;
            if (!PlanPlaceholder(dn, DepthOf(above), plan, problem)) return false;
            // Needed for the message about colliding names below, which can concern a placeholder
            // as well as an object.
            plan.name = above;
            plans.push_back(std::move(plan));
        }
        return true;
    };
    // Up to the sort, plans[i] belongs to objects[i], and placeholders are added behind them; the
    // count is taken first so that the loop covers objects only. place() may move the vector's
    // storage, so no reference to plans[i] may be held across a call to it.
    const size_t object_count = plans.size();
    for (size_t i = 0; i < object_count; ++i) {
        if (!place(ParentOfName(objects[i]->name))) return false;
        for (const Attribute &attribute : objects[i]->attributes) {
            const AttributeMapping *mapping = FindMapping(settings.mappings, attribute.folded);
            // With no groups planned, the membership is held in qmAttribute as text, and the
            // groups it names need no entries.
            if (!mapping || !IsMemberOfMapping(*mapping) || plans[i].groups.empty()) continue;
            for (const Value &value : attribute.values)
                if (!place(value.text)) return false;
        }
    }
    // A parent has a smaller depth than its children, so it is written before them. The sort is
    // stable: at equal depth objects keep the document's order and come before placeholders. From
    // here on, plans no longer run parallel to objects.
    std::stable_sort(plans.begin(), plans.end(),
                     [](const EntryPlan &a, const EntryPlan &b) { return a.depth < b.depth; });
    // Distinct names that the server would take for one entry.
    std::unordered_map<std::string, size_t> keys;
    // Fold has already merged names that differ only as it folds them; this catches what is left,
    // such as "Big Red" and "Big  Red", which are two names in the directory but one key here. It
    // runs over placeholders too, since they become entries as well.
    for (size_t i = 0; i < plans.size(); ++i) {
        auto [found, fresh] = keys.emplace(MatchingKey(plans[i].dn), i);
        if (!fresh) {
            problem = "\"" + Utf8FromWide(plans[found->second].name) + "\" and \"" +
                      Utf8FromWide(plans[i].name) +
                      "\" would be one entry on the LDAP server (its matching rules ignore case and "
                      "repeated or outer blanks): nothing was written";
            return false;
        }
    }
    return true;
}

} // namespace dirwin32::ldap
