// The two readers of a JSON text into a tape: a fast one for the state files
// this library writes (and any other valid JSON), and nlohmann's parser, which
// decides about any text the fast one refuses and says where it went wrong.
#include "json_tape.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <nlohmann/json.hpp>

namespace sim::jsontape {

namespace {

// Appends nodes in document order and keeps the element counts of the open containers.
class TapeWriter {
public:
    explicit TapeWriter(Tape& tape) : tape_(tape) {}

    void scalar(Node node) {
        countElement();
        tape_.nodes.push_back(node);
    }
    // The container is counted in its parent before it goes on the stack. The other way round, an
    // array would count itself as its own first element.
    void open(Type type) {
        countElement();
        // An index is kept, not a pointer, because the node array may move as it grows.
        open_.push_back(static_cast<std::uint32_t>(tape_.nodes.size()));
        tape_.nodes.push_back(Node{.type = type});
    }
    // The key of the next member of the innermost object.
    void key(Node node) {
        // Objects are counted here, by key, and countElement leaves them alone, so {"a":1,"b":2}
        // has the value 2 although four nodes follow it.
        ++tape_.nodes[open_.back()].value;
        tape_.nodes.push_back(node);
    }
    void close() {
        // The extent is known only now. For [1,2] at index 0 the nodes 1 and 2 follow, so it
        // becomes 3, and Value::next can step over the whole array at once.
        tape_.nodes[open_.back()].extent = static_cast<std::uint32_t>(tape_.nodes.size());
        open_.pop_back();
    }
    bool inside() const { return !open_.empty(); }
    // Needs an open container, so inside() must be asked first.
    Type innermost() const { return tape_.nodes[open_.back()].type; }

    // The node holds an offset into Tape::decoded, which stays right when later strings make that
    // buffer grow and move.
    Node decodedString(std::string_view bytes) {
        const std::size_t offset = tape_.decoded.size();
        tape_.decoded.append(bytes);
        return stringNode(offset, bytes.size(), true);
    }
    static Node stringNode(std::size_t offset, std::size_t length, bool decoded) {
        return Node{.type = Type::String,
                    .decoded = decoded,
                    .extent = static_cast<std::uint32_t>(length),
                    .value = static_cast<std::uint64_t>(offset)};
    }

private:
    void countElement() {
        if (!open_.empty() && tape_.nodes[open_.back()].type == Type::Array) ++tape_.nodes[open_.back()].value;
    }
    Tape& tape_;
    std::vector<std::uint32_t> open_;
};

// Bytes that a string holds as they stand: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> plain{};
    // 0x7F counts as plain too, since JSON bars only the characters below 0x20 from standing
    // unescaped. Bytes from 0x80 up stay false, which sends them to the UTF-8 check in string().
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

constexpr std::array<bool, 256> kSpaceByte = [] {
    std::array<bool, 256> space{};
    for (char c : {' ', '\n', '\r', '\t'}) space[static_cast<unsigned char>(c)] = true;
    return space;
}();

// Reads in one pass without recursion: the open containers are on the writer's stack, so deep
// nesting costs heap and not call stack. The reading methods leave p_ at the first byte they did
// not take. After a refusal the tape is half written and p_ may be anywhere, so neither may be
// used further.
class FastReader {
public:
    FastReader(std::string_view text, Tape& tape)
        : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()),
          out_(tape) {}

    // For [1,{"a":2}] the outer loop opens the array, reads 1, opens the object with its key, and
    // reads 2. The inner loop handles the comma after 1, then closes the object and the array in
    // turn, and finds that no container is left open.
    bool run() {
        // Only p_ moves past the byte order mark. begin_ stays, so string offsets still count from
        // the start of Tape::text.
        if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
        while (true) {
            const Step step = value();
            if (step == Step::Fault) return false;
            if (step == Step::Opened) continue;
            // After a value: close what ends here, then a comma leads to the next value.
            while (true) {
                skipSpace();
                // nlohmann takes a zero byte for the end of the text, whatever follows it.
                if (!out_.inside()) return p_ == end_ || *p_ == '\0';
                if (p_ == end_) return false;
                const bool inObject = out_.innermost() == Type::Object;
                if (*p_ == (inObject ? '}' : ']')) {
                    ++p_;
                    out_.close();
                    // The container just closed is itself a finished value, so what follows it is
                    // judged in the same way, as in "]]".
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                if (inObject && !key()) return false;
                // A value must come after the comma. In [1,] value() meets the bracket, which
                // number() refuses; in {"a":1,} key() has already refused the brace.
                break;
            }
        }
    }

private:
    void skipSpace() {
        const unsigned char* p = p_;
        while (p != end_ && kSpaceByte[*p]) ++p;
        p_ = p;
    }

    // A value read whole, a container opened whose first value comes next, or a fault.
    enum class Step { Value, Opened, Fault };

    Step value() {
        skipSpace();
        if (p_ == end_) return Step::Fault;
        switch (*p_) {
        case '{':
            ++p_;
            out_.open(Type::Object);
            skipSpace();
            // The empty object is settled here because key() insists on a quote.
            if (p_ != end_ && *p_ == '}') return closeEmpty();
            return key() ? Step::Opened : Step::Fault;
        case '[':
            ++p_;
            out_.open(Type::Array);
            skipSpace();
            // The empty array is settled here, since a bracket where a value is due is a fault.
            if (p_ != end_ && *p_ == ']') return closeEmpty();
            return Step::Opened;
        case '"': {
            auto node = string();
            if (!node) return Step::Fault;
            out_.scalar(*node);
            return Step::Value;
        }
        case 't': return literal("true", Node{.type = Type::Boolean, .truth = true});
        case 'f': return literal("false", Node{.type = Type::Boolean});
        case 'n': return literal("null", Node{.type = Type::Null});
        default: return number();
        }
    }

    // An empty container is complete at once, so the caller gets Value and looks for a comma or a
    // closing bracket, not for a first element.
    Step closeEmpty() {
        ++p_;
        out_.close();
        return Step::Value;
    }

    // Takes the colon as well, so that p_ is ready for value() on success.
    bool key() {
        skipSpace();
        if (p_ == end_ || *p_ != '"') return false;
        auto node = string();
        if (!node) return false;
        out_.key(*node);
        skipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    // What follows the word is not looked at here: "truex" is taken as true, and run() then
    // refuses the x.
    Step literal(std::string_view word, Node node) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
            return Step::Fault;
        }
        p_ += word.size();
        out_.scalar(node);
        return Step::Value;
    }

    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

    bool digits() {
        if (p_ == end_ || !digit(*p_)) return false;
        while (p_ != end_ && digit(*p_)) ++p_;
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; only a whole number
    // without a sign that fits 64 bits is unsigned, as nlohmann reads it.
    Step number() {
        // value() has checked that a byte is here. It also sends any byte that starts no other
        // value this way, and such a byte fails in digits().
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const unsigned char* first = p_;
        // A leading zero stands alone: "012" is read as 0, and run() then refuses the 1.
        if (p_ != end_ && *p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return Step::Fault;
        }
        const unsigned char* last = p_;
        bool whole = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            whole = false;
            if (!digits()) return Step::Fault;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            whole = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return Step::Fault;
        }
        std::uint64_t value = 0;
        for (const unsigned char* d = first; whole && !negative && d != last; ++d) {
            const std::uint64_t digitValue = *d - '0';
            // Tested before multiplying, so the overflow is seen before it happens.
            // 18446744073709551615 still passes; with a final 6 the limit drops to
            // 1844674407370955160, one below the value so far, and the number becomes a double.
            if (value > (UINT64_MAX - digitValue) / 10) whole = false;
            value = value * 10 + digitValue;
        }
        if (!whole || negative) {
            // Any other number is read as a double, and nlohmann refuses one
            // too large for it (not one too small, which reads as zero).
            const unsigned char* start = negative ? first - 1 : first;
            if (tooLargeForDouble(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_))) {
                return Step::Fault;
            }
            // The node says only that a number stood here; its value is not kept.
            out_.scalar(Node{.type = Type::OtherNumber});
            return Step::Value;
        }
        out_.scalar(Node{.type = Type::Unsigned, .value = value});
        return Step::Value;
    }

    // A number already checked against the grammar.
    static bool tooLargeForDouble(const char* first, const char* last) {
        double value = 0;
        // from_chars gives the same error for a number too large and one too small, so the size
        // has to be worked out from the digits.
        if (std::from_chars(first, last, value).ec != std::errc::result_out_of_range) return false;
        // Too large or too small: the number is 0.DDD times ten to the power
        // `scale`, too large when that is above zero. The digits before the
        // point count up, the zeros that lead the digits count down.
        const char* p = first == last || *first != '-' ? first : first + 1;
        // 1e400 gives 1 for its one digit plus 400, so 401: too large. 0.001e-400 gives 0 for the
        // zero before the point, -2 for the two zeros after it and -400 for the exponent, so -402:
        // too small, and accepted.
        long scale = 0;
        bool leading = true;
        bool beforePoint = true;
        for (; p != last && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                beforePoint = false;
                continue;
            }
            // Updated before the counting below, so that the first digit other than zero no longer
            // counts down.
            leading = leading && *p == '0';
            if (beforePoint) ++scale;
            if (leading) --scale;
        }
        if (p != last) {
            ++p;
            const bool down = *p == '-';
            if (*p == '+' || *p == '-') ++p;
            long exponent = 0;
            // The exponent is held at 1000000000 however many digits it has, which is already far
            // beyond the range of a double.
            for (; p != last; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1000000000L);
            scale += down ? -exponent : exponent;
        }
        return scale > 0;
    }

    // At the opening quote. Plain ASCII without escapes, which is every
    // string this library writes but for labels with quotes, stays in the text.
    std::optional<Node> string() {
        const unsigned char* first = ++p_;
        const unsigned char* last = first;
        while (last != end_ && kPlainByte[*last]) ++last;
        p_ = last;
        // The usual end: the node points into the text and nothing is copied.
        if (p_ != end_ && *p_ == '"') {
            ++p_;
            return TapeWriter::stringNode(static_cast<std::size_t>(first - begin_), static_cast<std::size_t>(last - first),
                                          false);
        }
        // The plain bytes passed so far are copied, and the loop goes on from the byte that
        // stopped the scan.
        std::string bytes(first, p_);
        while (true) {
            // A string that runs to the end of the text is refused, and so is a control character
            // that is not escaped.
            if (p_ == end_ || *p_ < 0x20) return std::nullopt;
            if (*p_ == '"') break;
            if (*p_ == '\\') {
                if (!escape(bytes)) return std::nullopt;
            } else if (*p_ < 0x80) {
                bytes += static_cast<char>(*p_++);
            } else {
                const std::size_t n = utf8Length();
                if (n == 0) return std::nullopt;
                bytes.append(p_, p_ + n);
                p_ += n;
            }
        }
        ++p_;
        // The bytes reach the tape only once the string is complete.
        return out_.decodedString(bytes);
    }

    // The length of the well-formed UTF-8 sequence at p_ (RFC 3629), or 0.
    std::size_t utf8Length() const {
        const unsigned char c = *p_;
        std::size_t n = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        // C0 and C1 are left out because they could begin only overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            // Below A0 the sequence would be an overlong form of a two-byte character.
            if (c == 0xE0) low = 0xA0;
            // Above 9F it would encode a surrogate, D800 to DFFF.
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            // Below 90 it would be an overlong form of a three-byte character.
            if (c == 0xF0) low = 0x90;
            // Above 8F it would pass U+10FFFF, the last code point.
            if (c == 0xF4) high = 0x8F;
        } else {
            return 0;
        }
        // Must come before the bytes after the first are read, as the text may end in the middle
        // of a sequence.
        if (static_cast<std::size_t>(end_ - p_) < n) return 0;
        if (p_[1] < low || p_[1] > high) return 0;
        for (std::size_t i = 2; i < n; ++i) {
            if (p_[i] < 0x80 || p_[i] > 0xBF) return 0;
        }
        return n;
    }

    // Takes exactly four hex digits, in either case. On a bad digit p_ has already moved, which
    // does not matter because the whole read is given up.
    std::optional<std::uint32_t> hex4() {
        if (end_ - p_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = *p_++;
            std::uint32_t v;
            if (c >= '0' && c <= '9') {
                v = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v = c - 'A' + 10;
            } else {
                return std::nullopt;
            }
            value = value << 4 | v;
        }
        return value;
    }

    // Starts at the backslash and, on success, leaves p_ after the whole escape, including the
    // second half of a surrogate pair.
    bool escape(std::string& bytes) {
        ++p_;
        if (p_ == end_) return false;
        const unsigned char c = *p_++;
        switch (c) {
        case '"': bytes += '"'; return true;
        case '\\': bytes += '\\'; return true;
        case '/': bytes += '/'; return true;
        case 'b': bytes += '\b'; return true;
        case 'f': bytes += '\f'; return true;
        case 'n': bytes += '\n'; return true;
        case 'r': bytes += '\r'; return true;
        case 't': bytes += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        auto code = hex4();
        if (!code) return false;
        if (*code >= 0xDC00 && *code <= 0xDFFF) return false;  // a low surrogate alone
        if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        appendUtf8(bytes, *code);
        return true;
    }

    // escape() passes no surrogates and nothing above 0x10FFFF, so four bytes are enough. U+00E9
    // becomes C3 A9: its top bits, 3, go into the first byte and the low six, 0x29, into the
    // second.
    static void appendUtf8(std::string& bytes, std::uint32_t code) {
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | code >> 6);
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xE0 | code >> 12);
            bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | code >> 18);
            bytes += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    TapeWriter out_;
};

// nlohmann's events into the same tape.
class CheckedReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // The handlers return true to let the parser go on; false ends the parse and makes sax_parse
    // return false.
    explicit CheckedReader(Tape& tape) : out_(tape) {}
    std::size_t errorPosition = 0;

    bool null() override { return scalar(Node{.type = Type::Null}); }
    bool boolean(bool truth) override { return scalar(Node{.type = Type::Boolean, .truth = truth}); }
    // nlohmann reports whole numbers with a minus sign here, so they get the same type as in
    // FastReader::number.
    bool number_integer(number_integer_t) override { return scalar(Node{.type = Type::OtherNumber}); }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar(Node{.type = Type::Unsigned, .value = value});
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Node{.type = Type::OtherNumber}); }
    // The parser hands over its own string, not a place in the text, so even plain strings are
    // copied into Tape::decoded. The nodes therefore differ from those of FastReader, while
    // Value::string() gives the same bytes.
    bool string(string_t& text) override { return scalar(out_.decodedString(text)); }
    bool binary(binary_t&) override { return false; }  // not in a JSON text
    // The size is ignored because a JSON text does not state it in advance; TapeWriter counts as
    // the elements come.
    bool start_object(std::size_t) override {
        out_.open(Type::Object);
        return true;
    }
    bool key(string_t& text) override {
        out_.key(out_.decodedString(text));
        return true;
    }
    bool end_object() override {
        out_.close();
        return true;
    }
    bool start_array(std::size_t) override {
        out_.open(Type::Array);
        return true;
    }
    bool end_array() override {
        out_.close();
        return true;
    }
    // The position is kept for readChecked, which puts it into its message.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        errorPosition = position;
        return false;
    }

private:
    bool scalar(Node node) {
        out_.scalar(node);
        return true;
    }
    TapeWriter out_;
};

}  // namespace

// The tape keeps a view of the text, not a copy. When the reader refuses, the half-written tape is
// dropped and the caller learns nothing about the reason.
std::optional<Tape> readFast(std::string_view text) {
    Tape tape;
    tape.text = text;
    // About one node for every eight bytes of a state file's cartridge lines.
    tape.nodes.reserve(text.size() / 6 + 16);
    if (!FastReader(text, tape).run()) return std::nullopt;
    return tape;
}

host::Result<Tape> readChecked(std::string_view text) {
    Tape tape;
    tape.text = text;
    CheckedReader reader(tape);
    // The last argument asks for strict parsing, so anything but white space after the value is a
    // fault.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true)) {
        return host::Error{"is not valid JSON (at byte " + std::to_string(reader.errorPosition) + ")"};
    }
    return tape;
}

// A text is parsed a second time only if the fast reader refuses it. Should nlohmann then accept
// it, the caller still gets a tape and no error.
host::Result<Tape> read(std::string_view text) {
    if (auto tape = readFast(text)) return std::move(*tape);
    return readChecked(text);
}

}  // namespace sim::jsontape
