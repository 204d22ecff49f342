// The rows a damaged spool file still holds on its pages, read from the bytes themselves: what
// a repair keeps when no way through the table's b-tree reaches them (its root page gone).
//
// A page that reads as a table leaf gives the cells its pointer array names; a page whose header
// is damaged is searched, offset by offset, for a cell of exactly the shape of a `messages` row
// (no id in the record, two texts, then whole numbers), which no other table of the spool has.
// Pages on the free list, whose cells are stale, are passed over while the list can be read.
// Everything is bounded by the file: each page is looked at once, an overflow chain is followed
// at most once through each page.
#include <fstream>
#include <set>

#include "state/spool_inner.hpp"

namespace state::spool::inner {
namespace {

using Bytes = std::string;

std::uint32_t be(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// A varint at `at`, not reading past `end`; its value and the offset past it.
std::optional<std::pair<std::int64_t, std::size_t>> varint(const Bytes& b, std::size_t at,
                                                           std::size_t end) {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        if (at + i >= end) return std::nullopt;
        const auto c = static_cast<unsigned char>(b[at + i]);
        if (i == 8) return std::pair{static_cast<std::int64_t>((v << 8) | c), at + 9};
        v = (v << 7) | (c & 0x7f);
        if (!(c & 0x80)) return std::pair{static_cast<std::int64_t>(v), at + i + 1};
    }
    return std::nullopt;
}

class File {
  public:
    File(Bytes bytes) : b_(std::move(bytes)) {
        if (b_.size() >= 100 && b_.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0) {
            std::uint32_t size = be(b_, 16, 2);
            if (size == 1) size = 65536;
            if (size >= 512 && size <= 65536 && (size & (size - 1)) == 0) {
                page_ = size;
                const auto reserved = static_cast<unsigned char>(b_[20]);
                if (reserved < page_ - 480) usable_ = page_ - reserved;
            }
        }
        if (usable_ == 0) usable_ = page_;
        pages_ = b_.size() / page_;
        read_free_list();
    }

    std::vector<Salvaged> rows() {
        std::vector<Salvaged> out;
        for (std::size_t p = 1; p <= pages_; ++p) {
            if (free_.contains(p)) continue;
            const std::size_t start = (p - 1) * page_, hdr = start + (p == 1 ? 100 : 0);
            if (!leaf_cells(start, hdr, out)) search_page(start, hdr, out);
        }
        return out;
    }

  private:
    void read_free_list() {
        if (b_.size() < 100 || page_ == 0) return;
        std::size_t trunk = be(b_, 32, 4);
        std::set<std::size_t> seen;
        while (trunk >= 1 && trunk <= pages_ && seen.insert(trunk).second) {
            const std::size_t at = (trunk - 1) * page_;
            free_.insert(trunk);
            const std::size_t leaves = be(b_, at + 4, 4);
            if (leaves > (usable_ - 8) / 4) break;
            for (std::size_t i = 0; i < leaves; ++i) free_.insert(be(b_, at + 8 + 4 * i, 4));
            trunk = be(b_, at, 4);
        }
    }

    // The cells a sound table-leaf header names; false when the header is not one.
    bool leaf_cells(std::size_t start, std::size_t hdr, std::vector<Salvaged>& out) {
        const std::size_t end = start + usable_;
        if (b_[hdr] != 0x0D) return false;
        const std::size_t cells = be(b_, hdr + 3, 2);
        if (hdr + 8 + 2 * cells > end) return false;
        for (std::size_t i = 0; i < cells; ++i) {
            const std::size_t cell = start + be(b_, hdr + 8 + 2 * i, 2);
            if (cell < hdr + 8 + 2 * cells || cell >= end) continue;
            if (auto row = parse_cell(cell, end)) out.push_back(std::move(*row));
        }
        return true;
    }

    // A page whose header is gone: every offset that starts a cell of a message's shape.
    void search_page(std::size_t start, std::size_t hdr, std::vector<Salvaged>& out) {
        const std::size_t end = start + usable_;
        for (std::size_t at = hdr; at + 4 < end; ++at)
            if (auto row = parse_cell(at, end)) {
                out.push_back(std::move(*row));
                at = row_end_ - 1;
            }
    }

    // The payload of a cell of `size` bytes whose local part starts at `at`, overflow included.
    std::optional<Bytes> payload(std::size_t at, std::size_t end, std::int64_t size) {
        const std::int64_t u = usable_, x = u - 35;
        if (size < 0 || size > static_cast<std::int64_t>(b_.size())) return std::nullopt;
        std::int64_t local = size;
        if (size > x) {
            const std::int64_t m = ((u - 12) * 32 / 255) - 23;
            const std::int64_t k = m + ((size - m) % (u - 4));
            local = k <= x ? k : m;
        }
        if (at + local + (local < size ? 4 : 0) > end) return std::nullopt;
        Bytes out = b_.substr(at, static_cast<std::size_t>(local));
        row_end_ = at + local + (local < size ? 4 : 0);
        if (local == size) return out;
        std::size_t next = be(b_, at + local, 4);
        std::set<std::size_t> seen;
        while (static_cast<std::int64_t>(out.size()) < size) {
            if (next < 1 || next > pages_ || !seen.insert(next).second) return std::nullopt;
            const std::size_t page = (next - 1) * page_;
            const std::size_t take = std::min<std::size_t>(usable_ - 4, size - out.size());
            out += b_.substr(page + 4, take);
            next = be(b_, page, 4);
        }
        return out;
    }

    std::optional<Salvaged> parse_cell(std::size_t at, std::size_t end) {
        const auto size = varint(b_, at, end);
        if (!size || size->first < 8) return std::nullopt;
        const auto rowid = varint(b_, size->second, end);
        if (!rowid) return std::nullopt;
        // The record header alone is checked before any overflow page is read.
        const std::size_t rec = rowid->second;
        const auto head = varint(b_, rec, end);
        if (!head || head->first < 6 || head->first > 40) return std::nullopt;
        std::vector<std::int64_t> types;
        for (std::size_t p = head->second; p < rec + head->first;) {
            const auto t = varint(b_, p, end);
            if (!t) return std::nullopt;
            types.push_back(t->first);
            p = t->second;
        }
        const auto is_int = [](std::int64_t t) { return (t >= 1 && t <= 6) || t == 8 || t == 9; };
        const auto is_text = [](std::int64_t t) { return t >= 13 && t % 2 == 1; };
        if (types.size() < 5 || types.size() > 7 || types[0] != 0 || !is_text(types[1]) ||
            !is_text(types[2]))
            return std::nullopt;
        for (std::size_t i = 3; i < types.size(); ++i)
            if (!is_int(types[i])) return std::nullopt;
        // No text longer than the cell: the sum below stays small.
        if ((types[1] - 13) / 2 > size->first || (types[2] - 13) / 2 > size->first)
            return std::nullopt;
        std::int64_t body_size = head->first;
        for (std::int64_t t : types)
            body_size += t >= 13 ? (t - 13) / 2 : t <= 4 ? t : t == 5 ? 6 : t == 6 ? 8 : 0;
        if (body_size != size->first) return std::nullopt;
        const auto bytes = payload(rec, end, size->first);
        if (!bytes) return std::nullopt;
        std::size_t p = static_cast<std::size_t>(head->first);
        std::vector<std::int64_t> ints;
        Salvaged row;
        row.id = rowid->first;
        for (std::size_t i = 1; i < types.size(); ++i) {
            const std::int64_t t = types[i];
            if (t >= 13) {
                const auto n = static_cast<std::size_t>((t - 13) / 2);
                (i == 1 ? row.from_id : row.body) = bytes->substr(p, n);
                p += n;
                continue;
            }
            const int n = t <= 4 ? static_cast<int>(t) : t == 5 ? 6 : t == 6 ? 8 : 0;
            std::int64_t v = t == 9 ? 1 : 0;
            if (n > 0) {
                std::uint64_t u = 0;
                for (int k = 0; k < n; ++k)
                    u = (u << 8) | static_cast<unsigned char>((*bytes)[p + k]);
                if (n < 8 && (u >> (8 * n - 1)) & 1) u |= ~std::uint64_t{0} << (8 * n);
                v = static_cast<std::int64_t>(u);
            }
            p += static_cast<std::size_t>(n);
            ints.push_back(v);
        }
        ints.resize(4, 0);  // columns a record lacks hold their default, 0
        row.created_at = ints[0];
        row.ttl = ints[1];
        row.delivered = ints[2];
        row.deferred = ints[3];
        return row;
    }

    Bytes b_;
    std::size_t page_ = 4096, usable_ = 0, pages_ = 0;
    std::set<std::size_t> free_;
    std::size_t row_end_ = 0;  // where the cell parse_cell last read ends
};

}  // namespace

std::vector<Salvaged> salvage_pages(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return File(std::move(bytes)).rows();
}

}  // namespace state::spool::inner
