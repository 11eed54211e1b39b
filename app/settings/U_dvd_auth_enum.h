#pragma once
// Choices of the DVD output that the settings and the job share; each stored in one byte.

#include <cstdint>

enum class e_video_standard : uint8_t { vs_automatic, vs_forcepal, vs_forcentsc };
enum class e_tv_screen : uint8_t { tvs_automatic, tvs_forcefull, tvs_forcewide };
enum class e_resize : uint8_t { r_automatic, r_letterbox, r_panscan };
enum class e_audio_format : uint8_t { af_automatic, af_ac3, af_mpeg1, af_pcm };
// Priority of the conversion worker, from 0 (idle) to 6 (time critical).
enum class TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };
