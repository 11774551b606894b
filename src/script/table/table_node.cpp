#include "script/table/table_node.h"

#include <climits>
#include <cstring>
#include <new>

#include "runtime/base/hex_text.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_convert.h"
#include "runtime/files/blob_builder.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/data_stream.h"
#include "runtime/files/path.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

namespace script {

namespace {

// Size of a node and of a string reference in the image form.
constexpr int32_t kImageNodeSize = sizeof(TableImageNode);
// The least a node takes in the stream form: its type word (a value of a
// type that carries nothing is that word alone).
constexpr uint64_t kStreamNodeMinBytes = 4;

void SetValueText(ScriptValue& value, int32_t type, TextRef bytes) {
    value.Clear();
    value.type = type;
    value.text = String(bytes.data, bytes.length);
}

}  // namespace

void ReleaseArrayItem(TableNode& node) {
    node.~TableNode();
}

namespace {

// Arrays at or above this many items grow by half their size: parsers
// append children one at a time, and exact growth copied a long table's
// arrays once per child. The heap block's usable size is the capacity.
constexpr int kGeometricGrowthFrom = 4;

template <typename T>
int AppendSlots(baseArray<T>& array, int n) {
    if (n <= 0 || n > INT_MAX - array.count) return -1;
    const size_t needed = sizeof(T) * size_t(array.count + n);
    // A tree read into an arena keeps its arrays there until they grow.
    if (IsArenaMemory(array.data) && !array.MoveToHeap(array.count + n)) return -1;
    if (MemBlockSize(array.data) < needed) {
        const size_t wanted = array.count >= kGeometricGrowthFrom ? needed + needed / 2 : needed;
        if (ResizeBlock(&array.data, wanted) == nullptr &&
            (wanted == needed || ResizeBlock(&array.data, needed) == nullptr)) {
            return -1;
        }
        NoteHeapPart(&array);
    }
    const int first = array.count;
    array.count += n;
    return first;
}

}  // namespace

int TableNodeArray::AddEmpty(int n) {
    const int first = AppendSlots(*this, n);
    if (first < 0) return -1;
    for (int i = first; i < count; ++i) new (&data[i]) TableNode();
    return first;
}

TableNode& TableNodeArray::At(int i) {
    if (i >= count) AddEmpty(i + 1 - count);
    return data[i];
}

void TableNode::Release() {
    children.clear();
    names.clear();
    value.Clear();
}

void TableNode::MakeFresh() {
    Release();
    decimals = 0;
    sourceOffset = -1;
    owner = nullptr;
}

TableNode* TableNode::AppendChild(const String& name) {
    // name may be one of the node's own names: held before the names move.
    const String held(name);
    const int slot = AppendSlots(names, 1);
    if (slot < 0) return nullptr;
    new (&names[slot]) String(held);
    const int index = children.AddEmpty(1);
    if (index < 0) {
        names.RemoveAt(names.count - 1);
        return nullptr;
    }
    return &children[index];
}

TableNode* TableNode::AppendChild(TextRef name) {
    return AppendChild(String::FromRef(name));
}

int32_t TableNode::SourceLine() const {
    if (sourceOffset == -1 || owner == nullptr) return 0;
    TextParser& finder = owner->lineFinder;
    if (sourceOffset < 0 || sourceOffset > finder.text.length) return 0;
    finder.SeekTo(sourceOffset);
    return finder.line;
}

void TableNode::ReleaseOwner() {
    if (owner != nullptr) owner->Release();
}

void TableNode::SetOwner(DataTable* table) {
    owner = table;
    for (TableNode& child : children) child.SetOwner(table);
}

namespace {

// Whether node is tree itself or lies anywhere below it.
bool InTree(const TableNode& tree, const TableNode* node) {
    if (node == &tree) return true;
    for (const TableNode& child : tree.children) {
        if (InTree(child, node)) return true;
    }
    return false;
}

// Whether value is the value of tree or of a node below it.
bool ValueInTree(const TableNode& tree, const ScriptValue* value) {
    if (value == &tree.value) return true;
    for (const TableNode& child : tree.children) {
        if (ValueInTree(child, value)) return true;
    }
    return false;
}

// Whether either node lies in the other's tree: a copy between them would
// read a source that moves (or goes) as the arrays grow, or one that grows
// under its own copying without end.
bool Related(const TableNode& a, const TableNode& b) {
    return InTree(a, &b) || InTree(b, &a);
}

// CopyFrom and CopyConstruct of a source the node's tree does not touch
// (nor do those of the children made here).
void AppendCopy(TableNode& node, const TableNode& source) {
    node.value.type = source.value.type;
    node.value.number = source.value.number;
    node.value.text = source.value.text;
    // Names are appended with the children so that the two stay parallel
    // when the node already had children.
    for (const String& name : source.names) node.names.Add(name);
    const int first = node.children.AddEmpty(source.children.count);
    if (first < 0) return;
    for (int i = 0; i < source.children.count; ++i)
        AppendCopy(node.children[first + i], source.children[i]);
}

void ConstructCopy(TableNode& node, const TableNode& source) {
    node.MakeFresh();
    const int32_t type = source.value.type;
    node.value.type = type;
    if (type == kScriptEmpty) {
        for (const String& name : source.names) node.names.Add(String(name.Data(), name.Length()));
        const int first = node.children.AddEmpty(source.children.count);
        if (first < 0) return;
        for (int i = 0; i < source.children.count; ++i)
            ConstructCopy(node.children[first + i], source.children[i]);
    } else if (type == kScriptNumber) {
        node.value.number = source.value.number;
    } else if (TypeCarriesText(type)) {
        const String& text = source.value.text;
        char* bytes = node.value.text.Allocate(text.Length());
        if (bytes != nullptr) memcpy(bytes, text.Data(), size_t(text.Length()));
    }
}

}  // namespace

void TableNode::CopyFrom(const TableNode& source) {
    if (Related(*this, source)) {
        TableNode aside;
        AppendCopy(aside, source);
        AppendCopy(*this, aside);
        return;
    }
    AppendCopy(*this, source);
}

void TableNode::CopyConstruct(const TableNode& source) {
    if (Related(*this, source)) {
        TableNode aside;
        ConstructCopy(aside, source);
        ConstructCopy(*this, aside);
        return;
    }
    ConstructCopy(*this, source);
}

namespace {

// An element whose node the walk is already inside (a loop through
// arrays), or one past the depth the readers accept, gives an empty child.
void FillFromValue(TableNode& node, int32_t type, float number, const String& text,
                   const ScriptValueArray& elements, int32_t depth) {
    if (elements.count > 0 || type == kScriptArray) {
        node.value.Clear();
        for (int i = 0; i < elements.count; ++i) {
            const ScriptElementSlot& slot = elements.data[i];
            TableNode* child = node.AppendChild(slot.name);
            if (child == nullptr || slot.node == nullptr) continue;
            ScriptValueNode& from = *slot.node;
            if (from.visitFlag != 0 || depth >= kTableMaxDepth) continue;
            from.visitFlag = 1;
            FillFromValue(*child, from.type, from.number, from.text, from.elements, depth + 1);
            from.visitFlag = 0;
        }
        return;
    }
    node.value.type = type;
    node.value.number = number;
    node.value.text = text;
}

}  // namespace

void TableNode::FromScriptValue(const ScriptValue& source) {
    // An array that is the value of this node (or of one below it) would be
    // cleared, or moved by the children appended, while its elements are
    // read: the table is made aside first.
    if ((source.elements.count > 0 || source.type == kScriptArray) && ValueInTree(*this, &source)) {
        TableNode aside;
        aside.FromScriptValue(source);
        value.Clear();
        CopyFrom(aside);
        return;
    }
    FillFromValue(*this, source.type, source.number, source.text, source.elements, 0);
}

bool StringArrayEquals(const StringArray& a, const StringArray& b) {
    if (a.count != b.count) return false;
    for (int i = 0; i < a.count; ++i) {
        if (!a[i].Equals(b[i].View())) return false;
    }
    return true;
}

bool TableNode::Equals(const TableNode& other) const {
    if (!StringArrayEquals(names, other.names) || children.count != other.children.count)
        return false;
    for (int i = 0; i < children.count; ++i) {
        if (!children[i].Equals(other.children[i])) return false;
    }
    // Values that carry bytes compare by bytes: two copies of one binary,
    // vector or formula are the same table content.
    if (value.type == other.value.type && TypeCarriesText(value.type)) {
        return value.text.Equals(other.value.text.View());
    }
    return ScriptValue::Equals(value, other.value);
}

TableNode* TableNode::FindChild(TextRef name) {
    const int index = names.Find(name);
    return index < 0 || index >= children.count ? nullptr : &children[index];
}

TableNode* TableNode::FindPath(const Path& path, int32_t index) {
    TableNode* node = this;
    for (; index < path.Count(); ++index) {
        const String name = path[index].ToNarrow();
        node = node->FindChild(name.View());
        if (node == nullptr) return nullptr;
    }
    return node == this ? nullptr : node;
}

bool TableNode::NamedNumber(int32_t index, TextRef name, ScriptValue* out) const {
    if (index < 0 || index >= names.count || !names[index].Equals(name)) return false;
    out->Clear();
    if (index < children.count && children[index].value.type == kScriptNumber) {
        out->type = kScriptNumber;
        out->number = children[index].value.number;
    }
    return true;
}

int64_t CountedTextBytes(const String& text) {
    uint32_t* block = text.CountedBlock();
    if (block == nullptr) return 0;
    // Counted texts come from the C library's allocator, whose blocks the
    // heaps know only when they have taken it over.
    if (HeapsOwnCLibraryAllocator()) return int64_t(MemCountBlock(block, 1));
    return int64_t(sizeof(uint32_t)) + text.Length() + 1;
}

int32_t TableNode::MemorySize() const {
    int64_t size = value.text.Length();
    CountedTextBytes(value.text);
    size += int64_t(names.count) * int64_t(sizeof(String));
    size += int64_t(children.count) * int64_t(sizeof(TableNode));
    // Arena blocks belong to the tree's arena, not to a heap.
    if (!IsArenaMemory(names.data)) MemCountBlock(names.data, 1);
    if (!IsArenaMemory(children.data)) MemCountBlock(children.data, 1);
    for (const String& name : names) {
        size += name.Length();
        CountedTextBytes(name);
    }
    for (const TableNode& child : children) size += child.MemorySize();
    return size > INT32_MAX ? INT32_MAX : int32_t(size);
}

bool TableNode::GetColor(float out[3]) const {
    if (value.type != kScriptBinary || value.text.Length() != 3) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.text.Data());
    for (int i = 0; i < 3; ++i) out[i] = float(bytes[i]) / 255.0f;
    return true;
}

void TableNode::SetColor(const float rgb[3]) {
    char bytes[3];
    for (int i = 0; i < 3; ++i) {
        float c = rgb[i];
        c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
        bytes[i] = char(uint8_t(int(c * 255.0f)));
    }
    SetValueText(value, kScriptBinary, TextRef(bytes, 3));
}

void TableNode::SetWideText(const WString& text) {
    SetValueText(value, kScriptBinary,
                 TextRef(reinterpret_cast<const char*>(text.Data()), text.Length() * 2));
}

bool TableNode::GetWideText(WString* out) const {
    if (value.type != kScriptBinary || value.text.Length() % 2 != 0) return false;
    const int32_t units = value.text.Length() / 2;
    char16_t* chars = out->Allocate(units);
    if (chars == nullptr) {
        out->Release();
        return units == 0;
    }
    memcpy(chars, value.text.Data(), size_t(units) * 2);
    return true;
}

void TableNode::SetHexBinary(TextRef digits) {
    value.Clear();
    value.type = kScriptBinary;
    const int32_t n = digits.length / 2;
    char* bytes = value.text.Allocate(n);
    if (bytes != nullptr) HexDecodeInto(bytes, digits.data, n);
}

void TableNode::SetText(TextRef text) {
    bool narrow = true;
    for (int32_t i = 0; i < text.length; ++i) {
        if (uint8_t(text[i]) >= 0x80) {
            narrow = false;
            break;
        }
    }
    if (narrow) {
        SetValueText(value, kScriptString, text);
        return;
    }
    const WString wide = Utf8ToWide(text);
    SetValueText(value, kScriptWString,
                 TextRef(reinterpret_cast<const char*>(wide.Data()), wide.Length() * 2));
}

// ---------------------------------------------------------------------------
// Stream form

bool TableNode::WriteTo(DataStream& stream) const {
    const int32_t type = value.type;
    if (names.count > 0) {
        bool ok = stream.WriteU32(0) && stream.WriteStringArray(names);
        for (int i = 0; i < names.count && i < children.count; ++i) {
            ok = children[i].WriteTo(stream) && ok;
        }
        return ok;
    }
    if (type == kScriptEmpty) return stream.WriteU32(0) && stream.WriteU32(0);
    if (!stream.WriteU32(uint32_t(type))) return false;
    if (type == kScriptNumber) {
        uint32_t bits;
        memcpy(&bits, &value.number, 4);
        return stream.WriteU32(bits);
    }
    if (TypeCarriesText(type)) return stream.WriteString(value.text.View());
    return true;
}

bool TableNode::ReadFrom(DataStream& stream) {
    return ReadFromDepth(stream, 0);
}

bool TableNode::ReadFromDepth(DataStream& stream, int32_t depth) {
    MakeFresh();
    uint32_t type = 0;
    if (!stream.ReadU32(&type)) return false;
    value.type = int32_t(type);
    if (type == kScriptEmpty) {
        if (depth >= kTableMaxDepth) return false;
        if (!stream.ReadStringArray(&names)) return false;
        // Every child takes at least its type word, so the names' count
        // cannot ask for more children than the bytes left can hold.
        if (uint64_t(names.count) > stream.Remaining() / kStreamNodeMinBytes) {
            names.clear();
            return false;
        }
        if (children.AddEmpty(names.count) < 0 && names.count > 0) return false;
        for (TableNode& child : children) {
            if (!child.ReadFromDepth(stream, depth + 1)) return false;
        }
        return true;
    }
    if (type == kScriptNumber) {
        uint32_t bits = 0;
        if (!stream.ReadU32(&bits)) return false;
        memcpy(&value.number, &bits, 4);
        return true;
    }
    if (TypeCarriesText(int32_t(type))) return stream.ReadString(&value.text);
    return true;
}

// ---------------------------------------------------------------------------
// Image form

void TableNode::LoadImage(const TableImageNode& image) {
    MakeFresh();
    value.type = int32_t(image.type);
    if (image.type == kScriptEmpty) {
        // The names are made room for at once: added one by one, a node
        // with many children copied its name array once per child.
        const int nameCount = int(image.names.count);
        if (nameCount > 0 && names.Grow(nameCount) < 0) return;
        for (int i = 0; i < nameCount; ++i) {
            names[i] = String::FromRef(image.names[uint32_t(i)].View());
        }
        if (children.AddEmpty(int(image.children.count)) < 0) {
            names.clear();
            return;
        }
        for (uint32_t i = 0; i < image.children.count; ++i)
            children[int(i)].LoadImage(image.children[i]);
    } else if (image.type == kScriptNumber) {
        value.number = image.number;
    } else if (TypeCarriesText(int32_t(image.type))) {
        value.text = String(image.text.Data(), int32_t(image.text.length));
    }
}

bool TableNode::WriteImage(BlobBuilder& builder, int32_t nodeOffset) const {
    auto node = [&] { return reinterpret_cast<TableImageNode*>(builder.At(nodeOffset)); };
    node()->type = uint32_t(value.type);
    node()->number = value.type == kScriptNumber ? value.number : 0.0f;
    if (TypeCarriesText(value.type) && value.text.Length() > 0 &&
        !builder.PutBytes(&node()->text, value.text.Data(), value.text.Length())) {
        return false;
    }
    if (names.count > 0 && !builder.PutStringArray(&node()->names, names.data, names.count)) {
        return false;
    }
    if (!builder.Align(4)) return false;
    if (children.count == 0) return true;
    if (!builder.PutZeroArray(&node()->children, children.count, kImageNodeSize)) return false;
    for (int i = 0; i < children.count; ++i) {
        const auto* first = node()->children.Items();
        const auto childOffset =
            int32_t(reinterpret_cast<const uint8_t*>(first + i) - builder.Data());
        if (!children[i].WriteImage(builder, childOffset)) return false;
    }
    return true;
}

namespace {

bool CheckImageNode(const BlockBounds& bounds, const TableImageNode* node, int32_t depth,
                    uint64_t* budget) {
    // Each node visited costs its record, so a block that links nodes to
    // each other can never be walked longer than its bytes allow.
    if (depth > kTableMaxDepth || *budget < sizeof(TableImageNode)) return false;
    *budget -= sizeof(TableImageNode);
    if (!bounds.HasRecord(node)) return false;
    if (node->type == kScriptEmpty) {
        if (!bounds.CheckTexts(node->names) || !bounds.CheckArray(node->children)) return false;
        if (node->names.count != node->children.count) return false;
        for (uint32_t i = 0; i < node->children.count; ++i) {
            if (!CheckImageNode(bounds, &node->children[i], depth + 1, budget)) return false;
        }
        return true;
    }
    return !TypeCarriesText(int32_t(node->type)) || bounds.CheckText(node->text);
}

}  // namespace

bool CheckTableImage(const void* block, uint64_t size, uint32_t rootOffset) {
    if (rootOffset % 4 != 0 || uint64_t(rootOffset) + kImageNodeSize > size) return false;
    const BlockBounds bounds(block, size);
    uint64_t budget = size;
    const auto* root =
        reinterpret_cast<const TableImageNode*>(static_cast<const uint8_t*>(block) + rootOffset);
    return CheckImageNode(bounds, root, 0, &budget);
}

void* WriteTableImageBlock(const TableNode& node, int32_t* size) {
    BlobBuilder builder;
    // The header word holds the block's size; the root node follows it.
    if (!builder.Start(4) || builder.Append(kImageNodeSize) < 0 || !node.WriteImage(builder, 4)) {
        *size = 0;
        return nullptr;
    }
    *size = builder.Used();
    return builder.TakeBlock();
}

// ---------------------------------------------------------------------------
// DataTable

void InstallTableValueServices() {
    ScriptValueServices services{};
    services.addRefTable = [](TableNode* node) {
        if (node->owner != nullptr) node->owner->AddRef();
    };
    services.releaseTable = [](TableNode* node) { node->ReleaseOwner(); };
    // A table value with no table behind it (a compiled table's node of that
    // type carries none) reads as an empty table.
    services.tableValue = [](const TableNode* node) -> const ScriptValue* {
        return node == nullptr || node->Type() == kScriptEmpty ? nullptr : &node->value;
    };
    services.tableChildCount = [](const TableNode* node) {
        return node != nullptr ? node->Count() : 0;
    };
    services.tableChild = [](const TableNode* node, int32_t index,
                             TextRef* name) -> const TableNode* {
        if (node == nullptr || index < 0 || index >= node->Count()) return nullptr;
        if (name != nullptr) *name = node->NameAt(index).View();
        return &node->ChildAt(index);
    };
    InstallScriptValueServices(services);
}

namespace {

// Frees what the nodes below node hold outside the arena and leaves node
// without children and names. Records and texts in the arena are only
// dropped: the arena takes them all at once, and a parsed tree has most of
// its parts there.
void DropChildren(TableNode& node) {
    for (TableNode& child : node.children) {
        if (child.children.data != nullptr || child.names.data != nullptr) DropChildren(child);
        const ScriptValue& value = child.value;
        if ((value.text.Data() != nullptr && !value.text.IsArena()) ||
            value.elements.data != nullptr) {
            child.value.Clear();
        }
    }
    for (String& name : node.names) {
        if (name.Data() != nullptr && !name.IsArena()) name.Release();
    }
    for (auto* block :
         {static_cast<void*>(node.children.data), static_cast<void*>(node.names.data)}) {
        if (block != nullptr && !IsArenaMemory(block)) MemFree(block);
    }
    node.children.data = nullptr;
    node.children.count = 0;
    node.names.data = nullptr;
    node.names.count = 0;
}

}  // namespace

DataTable::~DataTable() {
    // The tree's nodes may lie in the arena, which goes next. When every
    // part below the root lies there too (no part in the arena took heap
    // memory, and the root's own arrays are the arena's), the arena takes
    // them all and the nodes need not be visited.
    const bool rootArraysInArena =
        (root.children.data == nullptr || IsArenaMemory(root.children.data)) &&
        (root.names.data == nullptr || IsArenaMemory(root.names.data));
    if (rootArraysInArena && !arena.HoldsHeapParts()) {
        root.children.data = nullptr;
        root.children.count = 0;
        root.names.data = nullptr;
        root.names.count = 0;
    } else {
        DropChildren(root);
    }
    root.Release();
}

void DataTable::Release() {
    if (--useCount > 0) return;
    delete this;
}

void DataTable::SetSourceText(const String& text) {
    if (!sourceText.Equals(text.View()) || sourceText.Data() != text.Data()) sourceText = text;
    lineFinder = TextParser(sourceText.View());
}

}  // namespace script
