// The core library's numbers: rounding, integer division, trigonometry and
// the other functions of the C library, random draws, Min/Max, Sign, Lerp
// and Inc/Dec. Numbers are floats; the library functions run in double and
// round once to float.
#include <cmath>
#include <iterator>

#include "runtime/base/mt_random.h"
#include "script/library/builtin_support.h"
#include "script/script_namespace.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_value.h"

namespace script {

namespace {

constexpr uint32_t kNum = kScriptNumber;
constexpr uint32_t kVector = kScriptVector;
// The float nearest to pi.
constexpr float kPi = 3.14159274f;

float Arg(NativeCall* call, int32_t i) {
    return call->arguments[i].number;
}

void SetNumber(NativeCall* call, float x) {
    call->result->SetNumber(x);
}

// Each component of the vector argument through f.
template <typename F>
void MapComponents(NativeCall* call, F f) {
    const ScriptValue& vector = call->arguments[0];
    const int32_t n = vector.VectorCount();
    float* out = call->result->MakeVector(n);
    if (out == nullptr) {
        call->result->SetVector(0, nullptr);
        return;
    }
    const float* in = vector.VectorData();
    for (int32_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

float Floor(float x) {
    return std::floor(x);
}
float Ceil(float x) {
    return std::ceil(x);
}
float Abs(float x) {
    return std::fabs(x);
}
float Sign(float x) {
    if (x < 0.0f) return -1.0f;
    if (x > 0.0f) return 1.0f;
    return x;
}

// Taken in double, floor(x + 0.5) is exact for every float; the sum in float
// rounds, so 0.49999997 gave 1 and 8388609 gave 8388610.
int32_t RoundNumber(NativeCall* call) {
    SetNumber(call, static_cast<float>(std::floor(static_cast<double>(Arg(call, 0)) + 0.5)));
    return 0;
}
int32_t FloorVector(NativeCall* call) {
    MapComponents(call, Floor);
    return 0;
}
int32_t FloorNumber(NativeCall* call) {
    SetNumber(call, Floor(Arg(call, 0)));
    return 0;
}
int32_t FracNumber(NativeCall* call) {
    const float x = Arg(call, 0);
    SetNumber(call, x - std::floor(x));
    return 0;
}
int32_t FracModulo(NativeCall* call) {
    const float m = Arg(call, 1);
    const float q = Arg(call, 0) / m;
    SetNumber(call, m * (q - std::floor(q)));
    return 0;
}
int32_t CeilNumber(NativeCall* call) {
    SetNumber(call, Ceil(Arg(call, 0)));
    return 0;
}
int32_t CeilVector(NativeCall* call) {
    MapComponents(call, Ceil);
    return 0;
}

// The operand truncated toward zero; false for one that no 64-bit integer
// holds (NaN, the infinities, magnitudes of 2^63 and more).
bool IntegerOperand(float x, int64_t* n) {
    *n = TruncateToInt64(x);
    return *n != INT64_MIN;
}

// The truncated operands; one without an integer, or a zero divisor, is
// reported and gives nothing.
bool IntegerOperands(NativeCall* call, int64_t* a, int64_t* b) {
    if (!IntegerOperand(Arg(call, 0), a)) {
        ReportCallValueError(call, kParameterOutOfRange, call->arguments[0]);
        return false;
    }
    if (!IntegerOperand(Arg(call, 1), b) || *b == 0) {
        ReportCallValueError(call, kParameterOutOfRange, call->arguments[1]);
        return false;
    }
    return true;
}
int32_t Idiv(NativeCall* call) {
    int64_t a;
    int64_t b;
    if (IntegerOperands(call, &a, &b)) SetNumber(call, static_cast<float>(a / b));
    return 0;
}
int32_t Idivr(NativeCall* call) {
    int64_t a;
    int64_t b;
    if (IntegerOperands(call, &a, &b)) SetNumber(call, static_cast<float>(a % b));
    return 0;
}

int32_t AbsNumber(NativeCall* call) {
    SetNumber(call, Abs(Arg(call, 0)));
    return 0;
}
int32_t AbsVector(NativeCall* call) {
    MapComponents(call, Abs);
    return 0;
}
int32_t Pi(NativeCall* call) {
    SetNumber(call, kPi);
    return 0;
}

// f over the argument(s) widened to double, rounded once to float.
template <double (*F)(double)>
int32_t Unary(NativeCall* call) {
    SetNumber(call, static_cast<float>(F(static_cast<double>(Arg(call, 0)))));
    return 0;
}
template <double (*F)(double, double)>
int32_t Binary(NativeCall* call) {
    SetNumber(call, static_cast<float>(
                        F(static_cast<double>(Arg(call, 0)), static_cast<double>(Arg(call, 1)))));
    return 0;
}
double Cos(double x) {
    return std::cos(x);
}
double Sin(double x) {
    return std::sin(x);
}
double Tan(double x) {
    return std::tan(x);
}
double Cotan(double x) {
    return 1.0 / std::tan(x);
}
double Exp(double x) {
    return std::exp(x);
}
double Log10(double x) {
    return std::log10(x);
}
double Log(double x) {
    return std::log(x);
}
double Sqrt(double x) {
    return std::sqrt(x);
}
double Atan2(double y, double x) {
    return std::atan2(y, x);
}
double Pow(double x, double y) {
    return std::pow(x, y);
}

int32_t Rnd(NativeCall* call) {
    double x = g_random.NextUnit();
    if (call->argumentCount > 0) x *= static_cast<double>(Arg(call, 0));
    SetNumber(call, static_cast<float>(x));
    return 0;
}

// A draw in 0..n-1 (0 for n = 0); nothing for a negative n. The product
// of a count past 32 bits and the draw needs more than 64.
void IntegerDraw(NativeCall* call, int64_t n) {
    if (n < 0) return;
    const auto r = static_cast<unsigned __int128>(g_random.Next());
    const auto draw = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * r) >> 32);
    SetNumber(call, static_cast<float>(draw));
}
// A count that no 64-bit integer holds (NaN, infinity) draws nothing.
int32_t IntRnd(NativeCall* call) {
    IntegerDraw(call, TruncateToInt64(Arg(call, 0)));
    return 0;
}
int32_t RoundRnd(NativeCall* call) {
    const int64_t n = TruncateToInt64(Arg(call, 0));
    if (n != INT64_MIN) IntegerDraw(call, n + 1);
    return 0;
}

int32_t MinNumber(NativeCall* call) {
    const float a = Arg(call, 0);
    const float b = Arg(call, 1);
    SetNumber(call, b < a ? b : a);
    return 0;
}
int32_t MaxNumber(NativeCall* call) {
    const float a = Arg(call, 0);
    const float b = Arg(call, 1);
    SetNumber(call, b > a ? b : a);
    return 0;
}
template <bool kLarger>
int32_t Extreme(NativeCall* call) {
    const ScriptValue& vector = call->arguments[0];
    const int32_t n = vector.VectorCount();
    if (n == 0) return 0;
    const float* c = vector.VectorData();
    float best = c[0];
    for (int32_t i = 1; i < n; ++i) {
        if (kLarger ? c[i] > best : c[i] < best) best = c[i];
    }
    SetNumber(call, best);
    return 0;
}

int32_t SignNumber(NativeCall* call) {
    SetNumber(call, Sign(Arg(call, 0)));
    return 0;
}
int32_t SignVector(NativeCall* call) {
    MapComponents(call, Sign);
    return 0;
}

float Lerp(float a, float b, float t) {
    return (1.0f - t) * a + t * b;
}
int32_t LerpNumber(NativeCall* call) {
    SetNumber(call, Lerp(Arg(call, 0), Arg(call, 1), Arg(call, 2)));
    return 0;
}
int32_t LerpVector(NativeCall* call) {
    const ScriptValue& a = call->arguments[0];
    const ScriptValue& b = call->arguments[1];
    const int32_t n = a.VectorCount();
    // Every component of the first needs a partner.
    if (b.VectorCount() < n) {
        ReportCallError(call, kArgumentSizeMismatch);
        return 0;
    }
    const float t = Arg(call, 2);
    float* out = call->result->MakeVector(n);
    if (out == nullptr) {
        call->result->SetVector(0, nullptr);
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) out[i] = Lerp(a.VectorData()[i], b.VectorData()[i], t);
    return 0;
}

// The argument's variable becomes its number + step, also the result.
void Step(NativeCall* call, float step) {
    ScriptValue& argument = call->arguments[0];
    if (argument.variable == nullptr || call->caller == nullptr) {
        ReportCallError(call, kVariableRequired);
        return;
    }
    ScriptValue value;
    value.SetNumber(argument.number + step);
    call->caller->AssignVariable(argument.variable, value, true);
    SetNumber(call, argument.number + step);
}
int32_t Inc(NativeCall* call) {
    Step(call, 1.0f);
    return 0;
}
int32_t Dec(NativeCall* call) {
    Step(call, -1.0f);
    return 0;
}

}  // namespace

const NativeFunctionRecord kMathFunctionRecords[] = {
    {RoundNumber, 0, "Round", {kNum}},
    {FloorVector, 0, "Int", {kVector}},
    {FloorNumber, 0, "Int", {kNum}},
    {FloorNumber, 0, "Floor", {kNum}},
    {FracNumber, 0, "Frac", {kNum}},
    {FracModulo, 0, "Frac", {kNum, kNum}},
    {FloorVector, 0, "Floor", {kVector}},
    {CeilNumber, 0, "Ceil", {kNum}},
    {CeilVector, 0, "Ceil", {kVector}},
    {Idiv, 0, "Idiv", {kNum, kNum}},
    {Idivr, 0, "Idivr", {kNum, kNum}},
    {AbsNumber, 0, "Abs", {kNum}},
    {AbsVector, 0, "Abs", {kVector}},
    {Pi, 0, "Pi", {}},
    {Unary<Cos>, 0, "Cos", {kNum}},
    {Unary<Sin>, 0, "Sin", {kNum}},
    {Unary<Tan>, 0, "Tg", {kNum}},
    {Unary<Cotan>, 0, "Ctg", {kNum}},
    {Binary<Atan2>, 0, "Atan2", {kNum, kNum}},
    {Unary<Exp>, 0, "Exp", {kNum}},
    {Binary<Pow>, 0, "Pow", {kNum, kNum}},
    {Unary<Log10>, 0, "Lg", {kNum}},
    {Unary<Log>, 0, "Ln", {kNum}},
    {Unary<Sqrt>, 0, "Sqrt", {kNum}},
    {Rnd, 0, "Rnd", {kNum | kArgOptional}},
    {IntRnd, 0, "IntRnd", {kNum}},
    {RoundRnd, 0, "RoundRnd", {kNum}},
    {MinNumber, 0, "Min", {kNum, kNum}},
    {MaxNumber, 0, "Max", {kNum, kNum}},
    {Extreme<false>, 0, "Min", {kVector}},
    {Extreme<true>, 0, "Max", {kVector}},
    {SignNumber, 0, "Sign", {kNum}},
    {SignVector, 0, "Sign", {kVector}},
    {LerpNumber, 0, "Lerp", {kNum, kNum, kNum}},
    {LerpVector, 0, "Lerp", {kVector, kVector, kNum}},
    {Inc, 0, "Inc", {kNum}},
    {Dec, 0, "Dec", {kNum}},
};
const int32_t kMathFunctionCount = static_cast<int32_t>(std::size(kMathFunctionRecords));

}  // namespace script
