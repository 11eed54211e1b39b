#pragma once
// Field offsets of the navigation pack's PCI and DSI (from the start of each image, after the
// private-stream-2 packet header and sub-stream byte). Names are the DVD-Video field names.

#include <cstdint>

namespace PCI {
constexpr uint32_t Size = 979;
constexpr uint32_t nv_pck_lbn = 0;
constexpr uint32_t vobu_cat = 4;
constexpr uint32_t vobu_uop_ctl = 8;
constexpr uint32_t vobu_s_ptm = 12;
constexpr uint32_t vobu_e_ptm = 16;
constexpr uint32_t vobu_se_e_ptm = 20;
constexpr uint32_t e_eltm = 24;
constexpr uint32_t hli_ss = 96;
constexpr uint32_t hli_s_ptm = 98;
constexpr uint32_t hli_e_ptm = 102;
constexpr uint32_t btn_se_e_ptm = 106;
constexpr uint32_t btngr = 110;  // btngr_ns, btngr1_dsp_ty; then btngr2_dsp_ty, btngr3_dsp_ty
constexpr uint32_t btn_ofn = 112;
constexpr uint32_t btn_ns = 113;
constexpr uint32_t nsl_btn_ns = 114;
constexpr uint32_t fosl_btnn = 116;
constexpr uint32_t foac_btnn = 117;
constexpr uint32_t btn_colit = 118;
constexpr uint32_t btn_colit_size = 24;
constexpr uint32_t btnit = 142;
constexpr uint32_t btnit_size = 18;
constexpr uint32_t btnit_count = 36;
}  // namespace PCI

namespace DSI {
constexpr uint32_t Size = 1017;
constexpr uint32_t nv_pck_scr = 0;
constexpr uint32_t nv_pck_lbn = 4;
constexpr uint32_t vobu_ea = 8;
constexpr uint32_t vobu_1stref_ea = 12;
constexpr uint32_t vobu_2ndref_ea = 16;
constexpr uint32_t vobu_3rdref_ea = 20;
constexpr uint32_t vobu_vob_idn = 24;
constexpr uint32_t vobu_c_idn = 27;
constexpr uint32_t c_eltm = 28;
constexpr uint32_t vob_v_s_s_ptm = 44;
constexpr uint32_t vob_v_e_e_ptm = 48;
constexpr uint32_t vobu_sri = 234;  // 42 x 32-bit search pointers
constexpr uint32_t vobu_sri_count = 42;
constexpr uint32_t a_synca = 402;   // 8 x 16-bit
constexpr uint32_t sp_synca = 418;  // 32 x 32-bit
}  // namespace DSI

// Navigation pack layout: pack header, system header, PCI packet, DSI packet.
namespace NV_PCK {
constexpr uint32_t PciPacketHeader = 38;  // 00 00 01 BF 03 D4 00
constexpr uint32_t Pci = 45;
constexpr uint32_t DsiPacketHeader = Pci + PCI::Size;  // 00 00 01 BF 03 FA 01
constexpr uint32_t Dsi = DsiPacketHeader + 7;
}  // namespace NV_PCK
