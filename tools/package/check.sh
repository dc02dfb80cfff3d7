#!/usr/bin/env bash
# Builds velmar as a pip package and uses it as a user would:
#   tools/package/check.sh wheel        `pip wheel` with the CUDA toolkit (both
#                                       backends), installed into a fresh venv
#   tools/package/check.sh no-toolkit   `pip install` with no CUDA toolkit in
#                                       sight (emulated backend only, CUDA
#                                       headers from PyPI wheels)
# A fresh virtual environment gets .venv's packages (torch, ...) through a
# .pth file naming .venv's site-packages, so nothing is downloaded twice; the
# .pth files inside that directory (velmar-src.pth, which points at the
# checkout) are not processed from there, so `import velmar` finds the
# installed package. The README's usage example then runs from a directory
# outside the checkout.
set -euo pipefail
mode=${1:?usage: check.sh wheel|no-toolkit}
root=$(cd "$(dirname "$0")/../.." && pwd)
py=$root/.venv/bin/python
work=$root/build/package-check/$mode
rm -rf "$work"
mkdir -p "$work/run"

base=$("$py" -c "import sys; print(sys._base_executable)")
"$base" -m venv --without-pip "$work/venv"
venv_py=$work/venv/bin/python
"$venv_py" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])" >"$work/purelib"
"$py" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])" >"$(cat "$work/purelib")/_velmar_check_base.pth"

pip=("$py" -m pip --python "$venv_py")
case $mode in
  wheel)
    # VELMAR_FLAVOUR_TREES: build in `make build`'s trees (see cmake/package.cmake).
    "$py" -m pip wheel -q --no-build-isolation --no-deps -w "$work/dist" \
      ${VELMAR_FLAVOUR_TREES:+-Cbuild-dir="$root/build/package-reuse" -Ccmake.define.VELMAR_FLAVOUR_TREES="$VELMAR_FLAVOUR_TREES"} \
      "$root"
    "${pip[@]}" install -q --no-deps "$work"/dist/velmar-*.whl
    want="emulated sm90"
    ;;
  no-toolkit)
    # No nvcc on PATH, no CUDA_HOME/CUDACXX, and CMake told to ignore the
    # toolkit it would otherwise find at /usr/local/cuda.
    path=$(tr ':' '\n' <<<"$PATH" | grep -v -i cuda | paste -sd:)
    env -u CUDA_HOME -u CUDACXX PATH="$path" CMAKE_ARGS="-DCMAKE_DISABLE_FIND_PACKAGE_CUDAToolkit=ON" \
      "${pip[@]}" install -q --no-build-isolation --no-deps -Cbuild-dir="$root/build/package-no-toolkit" "$root"
    want="emulated"
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac

"$py" - "$root/README.md" >"$work/run/readme_example.py" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
print(re.search(r"```python\n(.*?)```", text[text.index("## Usage"):], re.S).group(1))
PY
cd "$work/run"
got=$("$venv_py" -c "import os, velmar; print(' '.join(sorted(os.listdir(os.path.dirname(velmar.__file__) + '/_backends'))), velmar.__file__)")
echo "installed: $got"
[[ ${got% *} == "$want" ]] || { echo "expected the backends $want"; exit 1; }
[[ ${got##* } == "$work/venv/"* ]] || { echo "velmar was not imported from the fresh environment"; exit 1; }
out=$(VELMAR_BACKEND=emulated "$venv_py" readme_example.py)
echo "README example: $out"
[[ $out == "torch.Size([3, 2, 128, 512]) torch.Size([3, 128, 2])"* ]] || { echo "unexpected README output"; exit 1; }
echo "package check ($mode) passed"
