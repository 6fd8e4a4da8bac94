#pragma once
// Character classes over Unicode code points.
namespace taskwren::text {

// Unicode White_Space: \t \n \v \f \r, blank, U+0085, U+00A0 (no-break
// space), U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000
// (ideographic space).
bool IsSpace(char32_t c);

// Unicode general category P (connector, dash, open, close, initial, final
// and other punctuation): ASCII ! " # % & ' ( ) * , - . / : ; ? @ [ \ ] _ { },
// and e.g. ，。、！？：；“”‘’（）《》【】「」…—·. Symbols such as + < = > | ~ $
// are category S and not included.
bool IsPunct(char32_t c);

// The 32 printable ASCII characters that are neither letters, digits nor
// the blank (C ispunct): symbols included.
bool IsAsciiPunct(char32_t c);

// Punctuation of CJK text: the full-width forms U+FF01..U+FF0F,
// U+FF1A..U+FF20, U+FF3B..U+FF40 and U+FF5B..U+FF65 (the counterparts of
// every ASCII punctuation character, plus ｟｠｡｢｣､･), and the category-P
// characters of CJK Symbols and Punctuation (U+3000..U+303F), Vertical Forms
// (U+FE10..U+FE1F) and CJK Compatibility / Small Form Variants
// (U+FE30..U+FE6F).
bool IsCjkPunct(char32_t c);

// Printable in a quoted text: categories L, M, N, P, S and the ASCII blank.
// Other white space, controls, format characters, surrogates, private-use
// and unassigned code points are not.
bool IsPrint(char32_t c);

}  // namespace taskwren::text
