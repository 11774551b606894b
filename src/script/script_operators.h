// The unary and binary operators of opcodes 131 and 132.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"

struct ScriptValue;
struct ProgramInstance;

// The listing text of an operator ("+", "<>", "and", "(share)", ...).
TextRef OperatorText(int32_t code);

// dest = operator code applied to operand; errors go through instance.
// dest may be the operand itself.
void ApplyUnaryOperator(ProgramInstance& instance, ScriptValue& dest, int32_t code,
                        ScriptValue& operand);
// dest = left operator right; dest may be either operand.
void ApplyBinaryOperator(ProgramInstance& instance, ScriptValue& dest, int32_t code,
                         const ScriptValue& left, const ScriptValue& right);
