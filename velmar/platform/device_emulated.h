// Emulated side of the device-primitive interface: every primitive calls the
// device emulator (emulator/include/velmar_emu/device.h). Kernels compiled by
// the host compiler reach the emulator only through these functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include <vector_types.h>

#include "velmar_emu/device.h"

namespace velmar::dev {

// ---- indices ---------------------------------------------------------------
VELMAR_DEVICE int thread_idx() { return static_cast<int>(emu::thread_idx_x()); }
VELMAR_DEVICE int block_idx_x() { return static_cast<int>(emu::block_idx_x()); }
VELMAR_DEVICE int block_idx_y() { return static_cast<int>(emu::block_idx_y()); }
VELMAR_DEVICE int block_idx_z() { return static_cast<int>(emu::block_idx_z()); }
VELMAR_DEVICE int block_dim_x() { return static_cast<int>(emu::block_dim_x()); }
VELMAR_DEVICE int lane_id() { return emu::lane_id(); }

// ---- barriers --------------------------------------------------------------
// Each primitive passes the kernel's call site (default arguments) on to the
// emulator, whose race, divergence and hang reports name it.
using emu::SrcLoc;
VELMAR_DEVICE void sync_threads(SrcLoc at = SrcLoc::here()) { emu::syncthreads(at); }
VELMAR_DEVICE void named_barrier_sync(int id, int num_threads, SrcLoc at = SrcLoc::here()) {
  emu::bar_sync(id, num_threads, at);
}
VELMAR_DEVICE void named_barrier_arrive(int id, int num_threads, SrcLoc at = SrcLoc::here()) {
  emu::bar_arrive(id, num_threads, at);
}
VELMAR_DEVICE void sync_warp(SrcLoc at = SrcLoc::here()) { emu::syncwarp(at); }

// ---- shuffles (all 32 lanes) -----------------------------------------------
namespace detail {
template <class T>
VELMAR_DEVICE uint32_t to_bits(T v) {
  static_assert(sizeof(T) == 4, "32-bit shuffle operands only");
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}
template <class T>
VELMAR_DEVICE T from_bits(uint32_t u) {
  T v;
  std::memcpy(&v, &u, 4);
  return v;
}
}  // namespace detail

// A shuffled value read from registers of an MMA in flight is a fault.
template <class T>
VELMAR_DEVICE T shfl_xor(T v, int mask, SrcLoc at = SrcLoc::here()) {
  const uint32_t bits = detail::to_bits(v);
  emu::check_register_value(&bits, 4, "shfl.sync.bfly", at);
  return detail::from_bits<T>(emu::shfl_xor_b32(bits, mask, at));
}
template <class T>
VELMAR_DEVICE T shfl_idx(T v, int lane, SrcLoc at = SrcLoc::here()) {
  const uint32_t bits = detail::to_bits(v);
  emu::check_register_value(&bits, 4, "shfl.sync.idx", at);
  return detail::from_bits<T>(emu::shfl_idx_b32(bits, lane, at));
}

// ---- shared memory ---------------------------------------------------------
// The dynamic shared storage starts at a non-zero, 1024-aligned shared
// address chosen per block, as on the GPU (where static shared storage sits
// below it). Kernels reach shared memory only through the tracked loads and
// stores (device_emulated_features.h), never through a host pointer.
VELMAR_DEVICE uint32_t dynamic_smem_addr() { return emu::smem_dynamic_base(); }
// A kernel's shared-storage map (named buffers, offsets from
// dynamic_smem_addr()); VELMAR_DECLARE_SHARED_MAP(map) hands it to the
// emulator, which then faults any dynamic shared access outside its buffers.
using SharedBuffer = emu::SharedBuffer;
template <std::size_t N>
VELMAR_DEVICE void declare_shared_map(const SharedBuffer (&map)[N]) {
  emu::declare_shared_map(map, N);
}

// ---- global memory ---------------------------------------------------------
// The emulator checks each access: a misaligned address faults as on the GPU,
// and one outside the tensors the launch registered faults as under memcheck.
namespace detail {
template <class T>
constexpr bool global_word() {
  return std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 ||
                                             sizeof(T) == 8 || sizeof(T) == 16);
}
}  // namespace detail

// Each access passes the kernel's call site on, for the hang check's and the
// watchdog's reports. The site comes as two scalar default arguments, not a
// SrcLoc one: with a class-type default argument GCC 12's ASan build
// miscomputed the combine kernel's weights (a value of the second unrolled
// iteration stored by the first), which the sanitized combine test shows.
template <class T>
VELMAR_DEVICE T ld_global(const T* p, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  static_assert(detail::global_word<T>(), "global accesses move 1, 2, 4, 8 or 16 bytes");
  T v;
  emu::ld_global(&v, p, sizeof(T), SrcLoc{file, line});
  return v;
}
template <class T>
VELMAR_DEVICE void st_global(T* p, const T& v, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  static_assert(detail::global_word<T>(), "global accesses move 1, 2, 4, 8 or 16 bytes");
  emu::st_global(p, &v, sizeof(T), SrcLoc{file, line});
}
VELMAR_DEVICE int4 ld_global_v4(const int* p, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ld_global(reinterpret_cast<const int4*>(p), file, line);
}
VELMAR_DEVICE uint32_t atomic_cas_global(uint32_t* p, uint32_t compare, uint32_t v,
                                         const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return emu::atomic_cas_global(p, compare, v, SrcLoc{file, line});
}

// ---- faults ----------------------------------------------------------------
[[noreturn]] VELMAR_DEVICE void device_trap() { emu::trap(); }

// ---- static shared arrays --------------------------------------------------
// VELMAR_STATIC_SHARED(E[N], name) declares a StaticShared<E[N]>: indexing it
// gives a reference to one element whose every load and store goes to the
// emulator with the kernel's call site, which checks the index against the
// array and the access for races and uninitialised reads.
namespace detail {
// An element index with the call site of the indexing expression (operator[]
// takes one argument, so the site comes with the index's conversion).
struct SharedIndex {
  int64_t i;
  SrcLoc at;
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  SharedIndex(I index, SrcLoc loc = SrcLoc::here()) : i(static_cast<int64_t>(index)), at(loc) {}
};
}  // namespace detail

// One element of a static shared array: loads on conversion to E, stores on
// assignment, both tracked.
template <class E>
class StaticSharedRef {
 public:
  StaticSharedRef(emu::StaticSharedSlot& slot, int64_t index, SrcLoc at) : slot_(&slot), index_(index), at_(at) {}
  operator E() const {
    E v;
    emu::static_shared_load(*slot_, index_, sizeof(E), &v, at_);
    return v;
  }
  const StaticSharedRef& operator=(const E& v) const {
    emu::check_register_value(&v, sizeof(E), "st.shared", at_);
    emu::static_shared_store(*slot_, index_, sizeof(E), &v, at_);
    return *this;
  }
  const StaticSharedRef& operator=(const StaticSharedRef& other) const { return *this = static_cast<E>(other); }
  template <class U>
  const StaticSharedRef& operator+=(const U& u) const { return *this = static_cast<E>(E(*this) + u); }
  template <class U>
  const StaticSharedRef& operator-=(const U& u) const { return *this = static_cast<E>(E(*this) - u); }
  template <class U>
  const StaticSharedRef& operator*=(const U& u) const { return *this = static_cast<E>(E(*this) * u); }
  template <class U>
  const StaticSharedRef& operator/=(const U& u) const { return *this = static_cast<E>(E(*this) / u); }
  template <class U>
  const StaticSharedRef& operator%=(const U& u) const { return *this = static_cast<E>(E(*this) % u); }
  template <class U>
  const StaticSharedRef& operator&=(const U& u) const { return *this = static_cast<E>(E(*this) & u); }
  template <class U>
  const StaticSharedRef& operator|=(const U& u) const { return *this = static_cast<E>(E(*this) | u); }
  template <class U>
  const StaticSharedRef& operator^=(const U& u) const { return *this = static_cast<E>(E(*this) ^ u); }
  template <class U>
  const StaticSharedRef& operator<<=(const U& u) const { return *this = static_cast<E>(E(*this) << u); }
  template <class U>
  const StaticSharedRef& operator>>=(const U& u) const { return *this = static_cast<E>(E(*this) >> u); }
  const StaticSharedRef& operator++() const { return *this += 1; }
  const StaticSharedRef& operator--() const { return *this -= 1; }
  E operator++(int) const {
    const E old = *this;
    *this = static_cast<E>(old + 1);
    return old;
  }
  E operator--(int) const {
    const E old = *this;
    *this = static_cast<E>(old - 1);
    return old;
  }

 private:
  emu::StaticSharedSlot* slot_;
  int64_t index_;
  SrcLoc at_;
};

// A static shared element stored to global memory, as the plain element on sm90.
template <class T>
VELMAR_DEVICE void st_global(T* p, const StaticSharedRef<T>& v) {
  st_global(p, static_cast<T>(v));
}

template <class T>
class StaticShared {
  static_assert(sizeof(T) == 0, "VELMAR_STATIC_SHARED declares one-dimensional arrays, E[N], in the emulated backend");
};
template <class E, std::size_t N>
class StaticShared<E[N]> {
  static_assert(std::is_trivially_copyable_v<E> && !std::is_array_v<E>,
                "static shared arrays hold trivially copyable elements, one dimension");

 public:
  explicit StaticShared(emu::StaticSharedSlot& slot) : slot_(&slot) { (void)emu::static_shared(slot); }
  StaticSharedRef<E> operator[](detail::SharedIndex i) const { return StaticSharedRef<E>(*slot_, i.i, i.at); }
  static constexpr std::size_t size() { return N; }

 private:
  emu::StaticSharedSlot* slot_;
};

}  // namespace velmar::dev

// Static shared storage: one instance per block, owned by the emulator's
// block context, reached only through the tracked StaticShared interface.
// CUDA's __shared__ expands to nothing in a host build, which would silently
// give every thread its own copy; it is poisoned below so that kernels must
// use this macro.
#define VELMAR_STATIC_SHARED(T, name)                                                                 \
  using name##_velmar_type = T;                                                                       \
  static ::velmar::emu::StaticSharedSlot name##_velmar_slot(                                          \
      sizeof(name##_velmar_type), alignof(name##_velmar_type), #name,                                 \
      sizeof(std::remove_all_extents_t<name##_velmar_type>));                                         \
  const ::velmar::dev::StaticShared<name##_velmar_type> name(name##_velmar_slot)

#define VELMAR_DEVICE_PRINTF ::velmar::emu::device_printf

#define VELMAR_DECLARE_SHARED_MAP(map) ::velmar::dev::declare_shared_map(map)

#define VELMAR_DEVICE_ASSERT(cond)                                                      \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      VELMAR_DEVICE_PRINTF("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, \
                                   #cond);                                              \
      ::velmar::dev::device_trap();                                                     \
    }                                                                                   \
  } while (0)

#undef __shared__
#define __shared__ __shared___is_not_emulated_use_VELMAR_STATIC_SHARED

#if __has_include("velmar/platform/device_emulated_features.h")
#include "velmar/platform/device_emulated_features.h"
#endif
