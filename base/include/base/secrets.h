// The secrets this run knows, in one registry that every output path masks
// with one rule: a secret kept here shows nowhere, at any length, in any
// text. A short one masked inside an ordinary word garbles that word; one
// left to show would not be a secret any more.
//
// Nothing below the tool reads the environment: the tool keeps what it reads
// there (and the passwords it is given in URLs and files) before any thread
// that prints starts, and passes what a device needs down in its options.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Where a secret came from, so that the code that needs one finds it here.
enum class SecretSource {
    UrlPassword,            // iscsi://USER%PASSWORD@...
    IscsiPasswordVariable,  // $CHGR_ISCSI_PASSWORD
    ServePasswordVariable,  // $CHGR_SERVE_PASSWORD
    ChapSecretFile,         // chgr serve --password-file, or systemd's credential
};

// TEXT with every occurrence of SECRET replaced by "***".
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the text, then what to take out of it, as its comment says
inline std::string withoutValue(std::string_view text, std::string_view secret) {
    std::string out(text);
    if (secret.empty()) return out;
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
        out.replace(at, secret.size(), "***");
    }
    return out;
}

class Secrets {
public:
    // The registry of this process.
    static Secrets& ofThisRun() {
        static Secrets registry;
        return registry;
    }

    // From now on no output shows VALUE. An empty value is no secret.
    void keep(SecretSource source, std::string_view value) {
        if (value.empty()) return;
        entries_.push_back({source, std::string(value)});
        // The longest first, so that a secret that holds another leaves no part of itself behind.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.value.size() > b.value.size(); });
    }

    // The first value kept from SOURCE, or null; valid until the next keep.
    const std::string* from(SecretSource source) const {
        for (const Entry& entry : entries_) {
            if (entry.source == source) return &entry.value;
        }
        return nullptr;
    }

    bool anyIn(std::string_view text) const {
        return std::any_of(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return text.find(entry.value) != std::string_view::npos; });
    }

    // TEXT with every kept value replaced by "***".
    std::string masked(std::string_view text) const {
        std::string out(text);
        for (const Entry& entry : entries_) out = withoutValue(out, entry.value);
        return out;
    }

    // Tests only: a run that knows no secret again.
    void forgetAll() { entries_.clear(); }

private:
    struct Entry {
        SecretSource source;
        std::string value;
    };
    std::vector<Entry> entries_;
};

}  // namespace base
