// Memory for the web view's C libraries (the HTML parser and the script
// engine): blocks handed out one by one, counted against a limit, and all
// released at once when their owner goes away. The owner never has to walk
// the library's own structures to free them (a deep document tree would make
// that walk recurse), and a script heap that was abandoned part-way through
// its work can still be released whole.
//
// Not thread-safe: one arena belongs to one page on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace platform::detail {

class WebViewArena {
public:
    explicit WebViewArena(size_t limit = SIZE_MAX) : limit_(limit) { head_.prev = head_.next = &head_; }
    ~WebViewArena() { releaseAll(); }
    WebViewArena(const WebViewArena&) = delete;
    WebViewArena& operator=(const WebViewArena&) = delete;

    // nullptr when the block would take the arena past its limit (or malloc
    // fails); refused() then answers true until reset.
    void* allocate(size_t size) noexcept {
        if (!admit(0, size)) return nullptr;
        auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
        if (!h) return refuse();
        h->size = size;
        link(h);
        used_ += size;
        return h + 1;
    }

    // realloc semantics; a size of 0 releases the block and answers nullptr.
    void* reallocate(void* p, size_t size) noexcept {
        if (!p) return size ? allocate(size) : nullptr;
        if (size == 0) {
            release(p);
            return nullptr;
        }
        auto* h = static_cast<Header*>(p) - 1;
        const size_t old = h->size;
        if (!admit(old, size)) return nullptr;
        unlink(h);
        auto* n = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
        if (!n) {
            link(h);
            return refuse();
        }
        n->size = size;
        link(n);
        used_ = used_ - old + size;
        return n + 1;
    }

    void release(void* p) noexcept {
        if (!p) return;
        auto* h = static_cast<Header*>(p) - 1;
        unlink(h);
        used_ -= h->size;
        std::free(h);
    }

    // Frees every block still handed out.
    void releaseAll() noexcept {
        Header* h = head_.next;
        while (h != &head_) {
            Header* next = h->next;
            std::free(h);
            h = next;
        }
        head_.prev = head_.next = &head_;
        used_ = 0;
    }

    size_t used() const { return used_; }
    size_t limit() const { return limit_; }
    bool refused() const { return refused_; }
    void resetRefused() { refused_ = false; }

private:
    struct alignas(16) Header {
        Header* prev;
        Header* next;
        size_t size;
    };
    bool admit(size_t old, size_t size) noexcept {
        if (size > limit_ || used_ - old > limit_ - size) {
            refused_ = true;
            return false;
        }
        return true;
    }
    void* refuse() noexcept {
        refused_ = true;
        return nullptr;
    }
    void link(Header* h) noexcept {
        h->prev = &head_;
        h->next = head_.next;
        head_.next->prev = h;
        head_.next = h;
    }
    static void unlink(Header* h) noexcept {
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }

    Header head_{};
    size_t used_ = 0;
    const size_t limit_;
    bool refused_ = false;
};

}  // namespace platform::detail
