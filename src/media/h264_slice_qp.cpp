#include "media/h264_slice_qp.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tarno::media {

namespace {

constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
// More than any header field holds: a reader past its end is a malformed header.
constexpr int kMaxGolombZeros = 31;

// Reads bits of a payload with its emulation prevention bytes taken out; past the end it reads
// zeros and says so in ok().
class Bits {
public:
    explicit Bits(std::span<const std::uint8_t> rbsp) : data_(rbsp) {}

    std::uint32_t u(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    bool flag() { return bit() != 0; }
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (++zeros > kMaxGolombZeros) {
                ok_ = false;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + u(zeros);
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }
    bool ok() const { return ok_; }

private:
    std::uint32_t bit() {
        if (pos_ >= data_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
    std::vector<std::uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

// Calls f(nal) for each NAL unit of an Annex B stream, header byte first, while f returns true.
template <class F> void for_each_nal(std::span<const std::uint8_t> s, F&& f) {
    auto next_start = [&](std::size_t from) {
        for (std::size_t k = from; k + 2 < s.size(); ++k)
            if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1)
                return k;
        return s.size();
    };
    std::size_t i = next_start(0);
    while (i < s.size()) {
        const std::size_t begin = i + 3;
        std::size_t end = next_start(begin);
        const std::size_t next = end;
        while (end > begin && s[end - 1] == 0) // the next start code's leading zero
            --end;
        if (end > begin && !f(s.subspan(begin, end - begin)))
            return;
        i = next;
    }
}

// The profiles whose parameter sets carry chroma format, bit depths and scaling matrices.
bool high_profile(std::uint32_t profile_idc) {
    constexpr std::uint32_t kHigh[] = {100, 110, 122, 244, 44,  83, 86,
                                       118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kHigh), std::end(kHigh), profile_idc) != std::end(kHigh);
}

} // namespace

std::optional<int> SliceQpReader::read(std::span<const std::uint8_t> access_unit) {
    std::optional<int> qp;
    for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
        const int type = nal[0] & 0x1f;
        const int ref_idc = (nal[0] >> 5) & 3;
        const auto rbsp = unescape(nal.subspan(1));
        Bits b(rbsp);
        if (type == kNalSps) {
            Sps sps;
            const std::uint32_t profile = b.u(8);
            b.u(16); // constraint flags, level
            b.ue();  // id
            if (high_profile(profile)) {
                if (b.ue() == 3)
                    sps.separate_colour_plane = b.flag();
                b.ue(); // bit depths
                b.ue();
                b.flag();
                if (b.flag()) { // scaling matrices
                    sps_.reset();
                    return true;
                }
            }
            sps.log2_max_frame_num = static_cast<int>(b.ue()) + 4;
            sps.pic_order_cnt_type = static_cast<int>(b.ue());
            if (sps.pic_order_cnt_type == 0) {
                sps.log2_max_pic_order_cnt_lsb = static_cast<int>(b.ue()) + 4;
            } else if (sps.pic_order_cnt_type == 1) {
                sps.delta_pic_order_always_zero = b.flag();
                b.se();
                b.se();
                for (std::uint32_t n = b.ue(); n > 0 && b.ok(); --n)
                    b.se();
            }
            b.ue(); // reference frames
            b.flag();
            b.ue(); // size
            b.ue();
            sps.frame_mbs_only = b.flag();
            sps_ = b.ok() ? std::optional(sps) : std::nullopt;
        } else if (type == kNalPps) {
            Pps pps;
            b.ue(); // ids
            b.ue();
            pps.cabac = b.flag();
            pps.bottom_field_pic_order_present = b.flag();
            const bool slice_groups = b.ue() != 0;
            b.ue(); // default reference counts
            b.ue();
            pps.weighted_pred = b.flag();
            pps.weighted_bipred_idc = static_cast<int>(b.u(2));
            pps.pic_init_qp = 26 + b.se();
            b.se(); // qs, chroma offset
            b.se();
            b.flag(); // deblocking control, constrained intra
            b.flag();
            pps.redundant_pic_cnt_present = b.flag();
            pps_ = b.ok() && !slice_groups ? std::optional(pps) : std::nullopt;
        } else if (type == kNalSlice || type == kNalIdrSlice) {
            // Each slice of a picture starts at a quantiser of its own: the coarsest is the
            // picture's, and one unreadable slice leaves the picture unread.
            const auto slice = read_slice(rbsp, type, ref_idc);
            if (!slice) {
                qp.reset();
                return false;
            }
            qp = std::max(qp.value_or(*slice), *slice);
            return true;
        }
        return true;
    });
    return qp;
}

std::optional<int> SliceQpReader::read_slice(std::span<const std::uint8_t> rbsp, int nal_type,
                                             int nal_ref_idc) const {
    if (!sps_ || !pps_)
        return std::nullopt;
    const Sps& sps = *sps_;
    const Pps& pps = *pps_;
    Bits b(rbsp);
    b.ue(); // first macroblock
    const std::uint32_t slice_type = b.ue() % 5;
    const bool p = slice_type == 0 || slice_type == 3;
    const bool bi = slice_type == 1;
    const bool intra = slice_type == 2 || slice_type == 4;
    b.ue(); // parameter set
    if (sps.separate_colour_plane)
        b.u(2);
    b.u(sps.log2_max_frame_num);
    bool field = false;
    if (!sps.frame_mbs_only && (field = b.flag()))
        b.flag();
    if (nal_type == kNalIdrSlice)
        b.ue();
    if (sps.pic_order_cnt_type == 0) {
        b.u(sps.log2_max_pic_order_cnt_lsb);
        if (pps.bottom_field_pic_order_present && !field)
            b.se();
    } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero) {
        b.se();
        if (pps.bottom_field_pic_order_present && !field)
            b.se();
    }
    if (pps.redundant_pic_cnt_present)
        b.ue();
    if (bi)
        b.flag(); // direct spatial prediction
    if (p || bi) {
        if (b.flag()) { // reference count override
            b.ue();
            if (bi)
                b.ue();
        }
    }
    if (!intra) {
        for (int list = 0; list < (bi ? 2 : 1); ++list) {
            if (!b.flag())
                continue;
            for (std::uint32_t idc = b.ue(); idc != 3 && b.ok(); idc = b.ue())
                b.ue();
        }
    }
    if ((pps.weighted_pred && p) || (pps.weighted_bipred_idc == 1 && bi))
        return std::nullopt;
    if (nal_ref_idc != 0) {
        if (nal_type == kNalIdrSlice) {
            b.flag();
            b.flag();
        } else if (b.flag()) { // adaptive marking
            for (std::uint32_t op = b.ue(); op != 0 && b.ok(); op = b.ue()) {
                if (op == 1 || op == 3)
                    b.ue();
                if (op == 2)
                    b.ue();
                if (op == 3 || op == 6)
                    b.ue();
                if (op == 4)
                    b.ue();
            }
        }
    }
    if (pps.cabac && !intra)
        b.ue();
    const int qp = pps.pic_init_qp + b.se();
    if (!b.ok() || qp < 0 || qp > 51)
        return std::nullopt;
    return qp;
}

} // namespace tarno::media
