// Speed of the PTX executor: PTX instructions per second on one core, for
// the sm90 build's metadata kernel (one warp, a long batch) and an
// arithmetic loop kernel (one block of 128 threads).
//   build/emulated/ptx_bench
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ptx.h"
#include "velmar_emu/runtime.h"

namespace emu = velmar::emu;
namespace ptx = velmar::emu::ptx;

namespace {

// Every thread of every launch reads its parameters through the same `rec`. No size travels with
// it, so its layout must match the kernel's .param offsets byte for byte.
double measure(const char* what, const ptx::Kernel& k, const void* rec, unsigned threads, int reps) {
  // The counter keeps running across launches, so the work of this call is the difference between
  // two readings.
  const std::uint64_t before = ptx::executed_instructions();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    emu::launch(nullptr, what, emu::dim3_t{1, 1, 1}, emu::dim3_t{threads, 1, 1}, 0, nullptr,
                [&] { ptx::run_thread(k, static_cast<const unsigned char*>(rec)); });
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double n = static_cast<double>(ptx::executed_instructions() - before);
  std::printf("%-28s %12.0f instructions in %.3f s: %.1f M PTX instructions/s/core\n", what, n, s, n / s / 1e6);
  // A device fault surfaces only at the next runtime call, hence the query after the loop; the
  // rate printed above then covers an incomplete run.
  if (emu::get_last_error() != emu::Success) std::printf("  launch failed: %s\n", emu::last_diagnostic().c_str());
  return n / s;
}

// The test sits at the bottom, so the body runs at least once even for a count of 0. One pass is 7
// instructions: at 20000 passes a thread executes about 140000, and 128 threads about 17.9 million
// per launch.
const char* kLoop = R"(
.version 9.0
.target sm_90a
.address_size 64
.visible .entry loop(.param .align 8 .b8 loop_param_0[16])
{
	.reg .pred %p<2>;
	.reg .b32 %r<8>;
	.reg .f32 %f<4>;
	.reg .b64 %rd<4>;
	ld.param.u64 %rd1, [loop_param_0];
	ld.param.u32 %r1, [loop_param_0+8];
	mov.u32 %r2, %tid.x;
	mov.f32 %f1, 0f3F800000;
	mov.u32 %r3, 0;
$L_loop:
	mad.lo.s32 %r2, %r2, 1664525, 1013904223;
	shr.u32 %r4, %r2, 9;
	cvt.rn.f32.u32 %f2, %r4;
	fma.rn.f32 %f1, %f2, 0f33800000, %f1;
	add.s32 %r3, %r3, 1;
	setp.lt.s32 %p1, %r3, %r1;
	@%p1 bra $L_loop;
	ret;
}
)";

}  // namespace

int main() {
  std::string why;
  auto loop = ptx::load_kernel(kLoop, "loop.ptx", "loop", why);
  if (!loop) { std::printf("%s\n", why.c_str()); return 1; }
  // The kernel loads `out` but never dereferences it, so 0 will do; `pad` fills the record to the
  // declared 16 bytes.
  struct { std::uint64_t out; std::uint32_t n, pad; } rec{0, 20000, 0};
  measure("arithmetic loop (128 thr)", *loop, &rec, 128, 3);

  auto meta = ptx::find_kernel("_Z23get_mla_metadata_kernel19Mla_metadata_params", why);
  if (!meta) { std::printf("metadata kernel: %s\n", why.c_str()); return 0; }
  // Mla_metadata_params: seqlens, tile_scheduler_metadata, num_splits, then
  // batch_size, block_size_n, fixed_overhead_num_blocks, num_sm_parts.
  const int batch = 4000, parts = 132;
  std::vector<int> seqlens(batch), tsm(parts * 8), splits(batch + 1);
  // Repeatable, scattered lengths in [0, 19999]: i = 3 gives 23757 % 20000 = 3757.
  for (int i = 0; i < batch; ++i) seqlens[i] = (i * 7919) % 20000;
  struct { int* s; int* t; int* n; int batch, block_n, overhead, parts; } p{seqlens.data(), tsm.data(), splits.data(), batch, 64, 5, parts};
  measure("metadata kernel (1 warp)", *meta, &p, 32, 20);
  return 0;
}
