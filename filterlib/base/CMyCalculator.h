#pragma once
// An evaluator of compiled integer expressions: a stream of operator codes
// and values, read through the abstract NextToken, evaluated by recursive
// descent over a value stack of N entries. Integer arithmetic wraps;
// division and remainder by zero (and of the minimum value by -1) give 0.
// A malformed stream, a stack of more than N values or nesting deeper than
// kMaxDepth makes the evaluation fail.

#include <climits>

#include "core/winport/WinTypes.h"

// Operator codes of the token stream.
enum CalcToken : u32 {
    kCalcEnd = 0,
    kCalcOpen = 1,
    kCalcClose = 2,
    kCalcNot = 3,
    kCalcNotEqual = 4,
    kCalcLess = 5,
    kCalcLessEqual = 6,
    kCalcEqual = 7,
    kCalcGreater = 8,
    kCalcGreaterEqual = 9,
    kCalcAnd = 10,
    kCalcOr = 11,
    kCalcPlus = 12,
    kCalcMinus = 13,
    kCalcDivide = 14,
    kCalcRemainder = 15,
    kCalcTimes = 16,
    kCalcBitAnd = 17,
    kCalcBitOr = 18,
    kCalcBitXor = 19,
    kCalcShiftLeft = 20,
    kCalcShiftRight = 21,
    kCalcValue = 0xFFFFFFFFu,  // a resolved value token
};

template <typename T, u32 N> class CMyCalculator {
public:
    static constexpr u32 kMaxDepth = 64;

    virtual ~CMyCalculator() = default;

    // Evaluates the whole stream; true with *value on success.
    bool Evaluate(T* value) {
        m_top = 0;
        m_failed = false;
        if (!Advance() || !Logic(0) || m_failed || m_top == 0)
            return false;
        *value = m_stack[m_top - 1];
        return true;
    }

protected:
    struct Token {
        u32 code;
        T value;  // for kCalcValue
    };
    // Reads the next token of the stream; false when the stream is
    // malformed or ends without its end token.
    virtual bool NextToken(Token* token) = 0;

private:
    bool Advance() {
        if (!NextToken(&m_token)) {
            m_failed = true;
            return false;
        }
        return true;
    }
    bool Push(T v) {
        if (m_top >= N)
            return m_failed = true, false;
        m_stack[m_top++] = v;
        return true;
    }
    T Pop() { return m_stack[--m_top]; }

    static T Apply(u32 op, T a, T b) {
        using U = unsigned long long;
        switch (op) {
        case kCalcNotEqual: return a != b;
        case kCalcLess: return a < b;
        case kCalcLessEqual: return a <= b;
        case kCalcEqual: return a == b;
        case kCalcGreater: return a > b;
        case kCalcGreaterEqual: return a >= b;
        case kCalcAnd: return a != 0 && b != 0;
        case kCalcOr: return a != 0 || b != 0;
        case kCalcPlus: return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
        case kCalcMinus: return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
        case kCalcTimes: return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
        case kCalcDivide: return b == 0 || (b == -1 && a == Min()) ? 0 : a / b;
        case kCalcRemainder: return b == 0 || (b == -1 && a == Min()) ? 0 : a % b;
        case kCalcBitAnd: return a & b;
        case kCalcBitOr: return a | b;
        case kCalcBitXor: return a ^ b;
        case kCalcShiftLeft: return static_cast<T>(static_cast<U>(a) << (static_cast<U>(b) & 31));
        case kCalcShiftRight: return a >> (static_cast<U>(b) & 31);
        }
        return 0;
    }
    static constexpr T Min() { return sizeof(T) == 4 ? static_cast<T>(INT_MIN) : static_cast<T>(LLONG_MIN); }

    static bool In(u32 code, const u32* set, u32 n) {
        for (u32 i = 0; i < n; ++i)
            if (set[i] == code)
                return true;
        return false;
    }

    // level 0 logic, 1 comparison, 2 sum, 3 product; each left-associative.
    bool Binary(u32 level, u32 depth) {
        static const u32 kLogic[] = {kCalcAnd, kCalcOr};
        static const u32 kCompare[] = {kCalcNotEqual, kCalcLess, kCalcLessEqual, kCalcEqual, kCalcGreater,
                                       kCalcGreaterEqual};
        static const u32 kSum[] = {kCalcPlus, kCalcMinus, kCalcBitAnd, kCalcBitOr, kCalcBitXor, kCalcShiftLeft,
                                   kCalcShiftRight};
        static const u32 kProduct[] = {kCalcDivide, kCalcRemainder, kCalcTimes};
        const u32* set[] = {kLogic, kCompare, kSum, kProduct};
        const u32 size[] = {2, 6, 7, 3};
        auto operand = [&]() { return level == 3 ? Factor(depth) : Binary(level + 1, depth); };
        if (!operand())
            return false;
        while (In(m_token.code, set[level], size[level])) {
            u32 op = m_token.code;
            if (!Advance() || !operand())
                return false;
            T b = Pop();
            T a = Pop();
            if (!Push(Apply(op, a, b)))
                return false;
        }
        return true;
    }
    bool Logic(u32 depth) { return Binary(0, depth); }

    bool Factor(u32 depth) {
        if (depth >= kMaxDepth)
            return m_failed = true, false;
        switch (m_token.code) {
        case kCalcNot:
            if (!Advance() || !Factor(depth + 1))
                return false;
            return Push(Pop() == 0 ? 1 : 0);
        case kCalcValue: {
            T v = m_token.value;
            return Advance() && Push(v);
        }
        case kCalcOpen:
            if (!Advance() || !Logic(depth + 1) || m_token.code != kCalcClose)
                return m_failed = true, false;
            return Advance();
        default:
            return m_failed = true, false;
        }
    }

    T m_stack[N];
    u32 m_top = 0;
    Token m_token{};
    bool m_failed = false;
};
