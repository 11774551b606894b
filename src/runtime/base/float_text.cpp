#include "runtime/base/float_text.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace runtime {

namespace {

// Integer digits of the largest double, with room to spare.
constexpr int32_t kMaxIntegerDigits = 320;
// Room around the digits: sign, point, exponent letter, sign and digits.
constexpr int32_t kFloatTextOverhead = 8;
// Integer digits come from the fraction of I / 10; the bias keeps a
// fraction just below a tenth from losing its digit.
constexpr double kIntegerDigitBias = 0.03;
// Exponents are written with at least this many digits.
constexpr int kExponentDigits = 3;
// The g form switches to the e form below this exponent.
constexpr int kSmallestFixedExponent = -4;

// Appends characters to a text buffer that was sized up front.
struct TextWriter {
    char* out;
    void Put(char c) { *out++ = c; }
    void PutRun(char c, int64_t n) {
        for (int64_t i = 0; i < n; ++i) *out++ = c;
    }
    // The digits from index from on, n of them, padded with zeros where the
    // generator stopped early.
    void PutDigits(const char* digits, int32_t count, int64_t from, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            const int64_t k = from + i;
            *out++ = k >= 0 && k < count ? digits[k] : '0';
        }
    }
};

void PutExponent(TextWriter& w, char letter, int exponent) {
    w.Put(letter);
    w.Put(exponent < 0 ? '-' : '+');
    char digits[12];
    int n = 0;
    unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 || n < kExponentDigits);
    while (n > 0) w.Put(digits[--n]);
}

// [-]d[.ddd]e+ddd with precision digits after the point.
void PutEForm(TextWriter& w, double value, int32_t precision, char letter, bool forcePoint) {
    FixedDigits d;
    FormatFixedDigits(value, precision + 1, DigitMode::kSignificant, &d);
    const int32_t count = static_cast<int32_t>(strlen(d.digits));
    if (d.negative) w.Put('-');
    w.PutDigits(d.digits, count, 0, 1);
    if (precision > 0 || forcePoint) w.Put('.');
    w.PutDigits(d.digits, count, 1, precision);
    PutExponent(w, letter, value == 0 ? 0 : d.exponent - 1);
}

// [-]ddd[.ddd] with precision digits after the point.
void PutFForm(TextWriter& w, double value, int32_t precision, bool forcePoint) {
    FixedDigits d;
    FormatFixedDigits(value, precision, DigitMode::kFixed, &d);
    const int32_t count = static_cast<int32_t>(strlen(d.digits));
    if (d.negative) w.Put('-');
    if (count == 0) {
        // Rounds to nothing.
        w.Put('0');
        if (precision > 0 || forcePoint) w.Put('.');
        w.PutRun('0', precision);
    } else if (d.exponent <= 0) {
        w.Put('0');
        w.Put('.');
        w.PutRun('0', -static_cast<int64_t>(d.exponent));
        w.PutDigits(d.digits, count, 0, static_cast<int64_t>(precision) + d.exponent);
    } else {
        w.PutDigits(d.digits, count, 0, d.exponent);
        if (precision > 0 || forcePoint) w.Put('.');
        w.PutDigits(d.digits, count, d.exponent, precision);
    }
}

// Removes trailing zeros of the fraction, and the point when nothing is
// left behind it; an exponent stays.
int32_t CropFraction(char* text, int32_t length) {
    int32_t mantissaEnd = 0;
    while (mantissaEnd < length && text[mantissaEnd] != 'e' && text[mantissaEnd] != 'E') {
        ++mantissaEnd;
    }
    if (memchr(text, '.', static_cast<size_t>(mantissaEnd)) == nullptr) return length;
    int32_t cut = mantissaEnd;
    while (text[cut - 1] == '0') --cut;
    if (text[cut - 1] == '.') --cut;
    memmove(text + cut, text + mantissaEnd, static_cast<size_t>(length - mantissaEnd));
    return length - (mantissaEnd - cut);
}

}  // namespace

void FormatFixedDigits(double value, int32_t n, DigitMode mode, FixedDigits* out) {
    char* buf = out->digits;
    if (n < 0) n = 0;
    if (n > kDigitBufferSize - 2) n = kDigitBufferSize - 2;
    out->negative = false;
    if (value < 0) {
        out->negative = true;
        value = -value;
    }
    int32_t exponent = 0;
    int32_t p = 0;
    double integer;
    double fraction = std::modf(value, &integer);
    if (integer != 0) {
        // Integer digits from the last. A double may have more of them than
        // the buffer holds: only the leading ones are kept.
        char digits[kMaxIntegerDigits];
        int32_t first = kMaxIntegerDigits;
        while (integer != 0 && first > 0) {
            const double tenth = std::modf(integer / 10, &integer);
            digits[--first] =
                static_cast<char>(static_cast<int>((tenth + kIntegerDigitBias) * 10) + '0');
            ++exponent;
        }
        const int32_t count = kMaxIntegerDigits - first;
        p = count < kDigitBufferSize ? count : kDigitBufferSize;
        memcpy(buf, digits + first, static_cast<size_t>(p));
    } else if (fraction > 0) {
        double scaled;
        while ((scaled = fraction * 10) < 1) {
            fraction = scaled;
            --exponent;
        }
    }
    int32_t end = n;
    if (mode == DigitMode::kFixed) end += exponent;
    out->exponent = exponent;
    if (end < 0) {
        buf[0] = 0;
        return;
    }
    while (p <= end && p < kDigitBufferSize) {
        double digit;
        fraction = std::modf(fraction * 10, &digit);
        buf[p++] = static_cast<char>(static_cast<int>(digit) + '0');
    }
    if (end >= kDigitBufferSize) {
        buf[kDigitBufferSize - 1] = 0;
        return;
    }
    // Round half up at the end position.
    p = end;
    int32_t q = end;
    buf[q] = static_cast<char>(buf[q] + 5);
    while (buf[q] > '9') {
        buf[q] = '0';
        if (q > 0) {
            ++buf[--q];
        } else {
            buf[q] = '1';
            ++out->exponent;
            if (mode == DigitMode::kFixed) {
                if (p > 0) buf[p] = '0';
                ++p;
            }
        }
    }
    buf[p] = 0;
}

FloatText::~FloatText() {
    if (data_ != inline_) free(data_);
}

bool FormatFloatText(double value, const FloatTextOptions& options, FloatText* out) {
    const char c = options.conversion;
    int32_t precision = options.precision < 0 ? kDefaultFloatPrecision : options.precision;
    if ((c == 'g' || c == 'G') && precision == 0) precision = 1;

    const int64_t room = static_cast<int64_t>(precision) + kMaxIntegerDigits + kFloatTextOverhead;
    if (room > INT32_MAX) return false;
    if (room > FloatText::kInlineSize) {
        char* heap = static_cast<char*>(malloc(static_cast<size_t>(room)));
        if (heap == nullptr) return false;
        if (out->data_ != out->inline_) free(out->data_);
        out->data_ = heap;
    }
    TextWriter w{out->data_};
    const bool forcePoint = options.alternate;
    bool crop = options.crop;
    switch (c) {
        case 'e':
        case 'E':
            PutEForm(w, value, precision, c, forcePoint && precision == 0);
            break;
        case 'f':
            PutFForm(w, value, precision, forcePoint && precision == 0);
            break;
        case 'g':
        case 'G': {
            FixedDigits d;
            FormatFixedDigits(value, precision, DigitMode::kSignificant, &d);
            const int32_t x = d.exponent - 1;
            if (x < kSmallestFixedExponent || x > precision - 1) {
                PutEForm(w, value, precision - 1, c == 'g' ? 'e' : 'E',
                         forcePoint && precision == 1);
            } else {
                const int32_t fractionDigits = precision - d.exponent;
                PutFForm(w, value, fractionDigits, forcePoint && fractionDigits == 0);
            }
            if (c == 'g' && !options.alternate) crop = true;
            break;
        }
        default:
            break;
    }
    out->length_ = static_cast<int32_t>(w.out - out->data_);
    if (crop) out->length_ = CropFraction(out->data_, out->length_);
    return true;
}

}  // namespace runtime
