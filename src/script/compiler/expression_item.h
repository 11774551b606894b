// One record type serves both the token list the lexer hands to the
// expression compiler and the item tree the compiler builds from it. Items
// refer to each other by index into their list; kind 0 marks a dead item,
// dropped before the tree leaves the compiler.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/vm/opcodes.h"

namespace script {

// Token kinds: the contract between the script lexer's expression scanner
// and the expression compiler.
constexpr int32_t kExprTokenEmpty = 1;         // the literal 00
constexpr int32_t kExprTokenNumber = 2;        // value in number
constexpr int32_t kExprTokenString = 3;        // pool index in code
constexpr int32_t kExprTokenIdentifier = 35;   // pool index in name, text in text
constexpr int32_t kExprTokenDeclaration = 36;  // var name
constexpr int32_t kExprTokenOperator = 38;     // code: an operator code below
constexpr int32_t kExprTokenOpenBrace = 39;
constexpr int32_t kExprTokenCloseBrace = 40;
constexpr int32_t kExprTokenSeparator = 41;    // a line end or ';' inside braces
constexpr int32_t kExprTokenPunctuation = 43;  // code: the character

// Item kinds.
constexpr int32_t kItemDead = 0;
constexpr int32_t kItemEmpty = 1;
constexpr int32_t kItemNumber = 2;
constexpr int32_t kItemString = 3;
constexpr int32_t kItemOtherName = 4;
constexpr int32_t kItemNameRead = 5;
constexpr int32_t kItemCount = 6;
constexpr int32_t kItemCopy = 7;
constexpr int32_t kItemContext = 8;
constexpr int32_t kItemElement = 9;
constexpr int32_t kItemElementAssign = 10;
constexpr int32_t kItemMember = 11;
constexpr int32_t kItemProgramName = 12;
constexpr int32_t kItemImportModule = 13;
constexpr int32_t kItemImportSymbol = 14;
constexpr int32_t kItemProgramLiteral = 15;
constexpr int32_t kItemCountAssign = 16;
constexpr int32_t kItemNameAssign = 17;
constexpr int32_t kItemDeclare = 18;
constexpr int32_t kItemVariableAssign = 19;
constexpr int32_t kItemWithBegin = 20;
constexpr int32_t kItemMemberAssign = 21;
constexpr int32_t kItemImportAssign = 22;
constexpr int32_t kItemWithEnd = 23;
constexpr int32_t kItemPublicVariable = 24;
constexpr int32_t kItemPublicAssign = 25;
constexpr int32_t kItemVector = 26;
constexpr int32_t kItemList = 27;
constexpr int32_t kItemVectorComponent = 28;
constexpr int32_t kItemListElement = 29;
constexpr int32_t kItemUnary = 30;
constexpr int32_t kItemBinary = 31;
constexpr int32_t kItemCall = 32;
constexpr int32_t kItemObjectCall = 33;
constexpr int32_t kItemCollectCall = 34;
constexpr int32_t kItemIdentifier = 35;
constexpr int32_t kItemDeclaration = 36;
// No parser makes this token; an operand of this kind becomes kItemOtherName.
constexpr int32_t kItemOtherNameToken = 37;

// Operator codes are the instruction set's (ScriptOperator); the high byte
// is the class.
constexpr int32_t OperatorClass(int32_t code) {
    return code >> 8;
}
constexpr int32_t kOpClassComparison = 3;

// Source text of an operator code ("+", "and", ...); null for codes that
// have none.
const char* OperatorSourceText(int32_t code);

struct ExpressionItem {
    int32_t line = 0;
    int32_t kind = 0;
    int32_t slot = -1;
    float number = 0.0f;
    // Operator code, element count, component index or symbol slot.
    int32_t code = -1;
    int32_t name = -1;
    int32_t first = -1;
    int32_t second = -1;
    int32_t third = -1;
    int32_t symbolClass = 0;  // SymbolClass of the name it resolved to
    uint8_t needsValue = 0;
    uint8_t hooked = 0;
    String text;
};

// Items move as bytes when the list grows (String holds no pointer to
// itself).
struct ExpressionItemList {
    static constexpr int32_t kGrowStep = 1024;

    int32_t count = 0;
    ExpressionItem* items = nullptr;
    int32_t capacity = 0;

    ExpressionItemList() = default;
    ~ExpressionItemList() { Clear(); }
    ExpressionItemList(const ExpressionItemList&) = delete;
    ExpressionItemList& operator=(const ExpressionItemList&) = delete;

    ExpressionItem& operator[](int32_t i) { return items[i]; }
    const ExpressionItem& operator[](int32_t i) const { return items[i]; }

    // Appends a fresh item; its index, -1 when memory runs out.
    int32_t Add();
    // Appends a copy of item; its index, -1 when memory runs out.
    int32_t Append(const ExpressionItem& item);
    // Inserts a fresh item at index, moving every later item (and every
    // reference to one) up by one; false when memory runs out.
    bool Insert(int32_t index);
    // Drops the dead items; references (and *root) to items above a removed
    // one move down.
    void RemoveDead(int32_t* root);
    // Drops every item and keeps the storage for the next expression.
    void RemoveAll();
    void Clear();
};

}  // namespace script
