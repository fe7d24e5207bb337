#pragma once
// The quantiser an H.264 slice starts from (pic_init_qp + slice_qp_delta), read from the headers
// of an Annex B stream: the rate control's choice for a picture, which OpenH264 does not report.
// CAVLC or CABAC, frames or fields; not slice groups, weighted prediction or scaling matrices.

#include <cstdint>
#include <optional>
#include <span>

namespace tarno::media {

class SliceQpReader {
public:
    // Reads the parameter sets in `access_unit` (kept for later units) and its slices: the
    // coarsest quantiser any of them starts from. None when it holds no slice, or one whose
    // parameter sets were not seen or not readable.
    std::optional<int> read(std::span<const std::uint8_t> access_unit);

private:
    struct Sps {
        bool frame_mbs_only = true;
        bool delta_pic_order_always_zero = false;
        bool separate_colour_plane = false;
        int log2_max_frame_num = 4;
        int pic_order_cnt_type = 0;
        int log2_max_pic_order_cnt_lsb = 4;
    };
    struct Pps {
        bool cabac = false;
        bool bottom_field_pic_order_present = false;
        bool weighted_pred = false;
        bool redundant_pic_cnt_present = false;
        int weighted_bipred_idc = 0;
        int pic_init_qp = 26;
    };

    std::optional<int> read_slice(std::span<const std::uint8_t> rbsp, int nal_type,
                                  int nal_ref_idc) const;

    std::optional<Sps> sps_;
    std::optional<Pps> pps_;
};

} // namespace tarno::media
