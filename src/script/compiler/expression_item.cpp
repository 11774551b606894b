/*
 * Stores expression items in one growable block and keeps the index links between them right while
 * items are inserted and removed. Items are moved as raw bytes, so the code takes care that each
 * is constructed once and destroyed once. Only first, second and third count as links; the other
 * index-like fields are left alone. The operator texts used in messages are here too.
 */
#include "script/compiler/expression_item.h"

#include <cstring>
#include <new>

#include "runtime/base/mspace.h"

namespace script {

const char* OperatorSourceText(int32_t code) {
    switch (code) {
        case kOperatorShare:
            return "&";
        case kOperatorReplace:
            return "*";
        case kOperatorAdd:
            return "+";
        case kOperatorSubtract:
            return "-";
        case kOperatorMultiply:
            return "*";
        case kOperatorDivide:
            return "/";
        case kOperatorEqual:
            return "=";
        case kOperatorNotEqual:
            return "<>";
        case kOperatorLess:
            return "<";
        case kOperatorLessEqual:
            return "<=";
        case kOperatorGreater:
            return ">";
        case kOperatorGreaterEqual:
            return ">=";
        case kOperatorAnd:
            return "and";
        case kOperatorOr:
            return "or";
        case kOperatorNot:
            return "not";
        case kOperatorIncrement:
            return "1 +";
        case kOperatorProgram:
            return "program";
        case kOperatorSleep:
            return "sleep";
        case kOperatorHook:
            return "hook";
        default:
            return nullptr;
    }
}

int32_t ExpressionItemList::Add() {
    if (count == capacity) {
        // Tested before the addition, because signed overflow is undefined.
        if (capacity > INT32_MAX - kGrowStep) return -1;
        const int32_t grown = capacity + kGrowStep;
        if (ResizeBlock(&items, sizeof(ExpressionItem) * size_t(grown)) == nullptr) return -1;
        capacity = grown;
    }
    // Slots from count up are raw storage, so the item is constructed in place, not assigned.
    new (&items[count]) ExpressionItem();
    return count++;
}

int32_t ExpressionItemList::Append(const ExpressionItem& item) {
    const int32_t index = Add();
    if (index >= 0) items[index] = item;
    return index;
}

namespace {

// An unset link (-1) lies below any valid index and so never moves.
void ShiftReference(int32_t& reference, int32_t from, int32_t delta) {
    if (reference >= from) reference += delta;
}

}  // namespace

bool ExpressionItemList::Insert(int32_t index) {
    if (Add() < 0) return false;
    // The new last item is fresh; rotate it down to index.
    ExpressionItem* const at = &items[index];
    // Moving bytes avoids copying a String. Insert(2) on five items first makes six, then shifts
    // items 2 to 4 up to 3 to 5 and puts the fresh one at 2. Indices held outside the list are not
    // adjusted.
    char saved[sizeof(ExpressionItem)];
    memcpy(saved, &items[count - 1], sizeof(ExpressionItem));
    memmove(static_cast<void*>(at + 1), at, sizeof(ExpressionItem) * size_t(count - 1 - index));
    memcpy(static_cast<void*>(at), saved, sizeof(ExpressionItem));
    for (int32_t i = 0; i < count; ++i) {
        if (i == index) continue;
        ShiftReference(items[i].first, index, 1);
        ShiftReference(items[i].second, index, 1);
        ShiftReference(items[i].third, index, 1);
    }
    return true;
}

void ExpressionItemList::RemoveDead(int32_t* root) {
    // Walk from the end so that each removal only has to shift references
    // to the items above it.
    for (int32_t i = count - 1; i >= 0; --i) {
        if (items[i].kind != kItemDead) continue;
        // The destroyed item's bytes are overwritten by the move, and lowering count drops the
        // stale last slot without destroying it a second time.
        items[i].~ExpressionItem();
        memmove(static_cast<void*>(&items[i]), &items[i + 1],
                sizeof(ExpressionItem) * size_t(count - 1 - i));
        --count;
        for (int32_t j = 0; j < count; ++j) {
            // Removing item 4 turns a link to 7 into 6 and leaves one to 3. A link to 4 itself
            // stays and then names the item that moved in, so live items must not refer to dead
            // ones.
            ShiftReference(items[j].first, i + 1, -1);
            ShiftReference(items[j].second, i + 1, -1);
            ShiftReference(items[j].third, i + 1, -1);
        }
        if (root != nullptr) ShiftReference(*root, i + 1, -1);
    }
}

void ExpressionItemList::RemoveAll() {
    for (int32_t i = 0; i < count; ++i) items[i].~ExpressionItem();
    count = 0;
}

void ExpressionItemList::Clear() {
    // The destructors have to run before the block goes, since MemFree only returns the bytes.
    RemoveAll();
    MemFree(items);
    items = nullptr;
    count = 0;
    capacity = 0;
}

}  // namespace script
