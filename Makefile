# resetqxconfig: build, test and demonstrate.
#   make build   configure and build the default preset (build/resetqxconfig)
#   make test    install what is missing (Debian, as root), then build and run every test with the
#                default preset and again under AddressSanitizer + UBSan (the asan preset)
#   make demo    build, then run the program on a made-up installation inside the e2e sandbox
#   make package build the Debian package build/packages/resetqxconfig_VERSION_ARCH.deb
#   make bench   build, then time whole runs against cp -a + zip + rm -rf, and the other commands
#                against their work by hand, in the sandbox (as root;
#                SMALL=1 for scaled-down stores); see bench/README.md
#   make faults  build, then run the fault sweep: whole resets in the sandbox with each system call
#                failed once in turn, every promise checked after each (tests/faults/sweep.py)
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
export DEBIAN_FRONTEND := noninteractive

# Debian packages the build, the tests and the demo need: unshare, setpriv and mount for the
# sandbox, systemd-analyze to check the boot-time unit, ip for network-namespace tests, and the
# locale sources for a decimal-comma locale, clang's libFuzzer for the fuzz targets, libzip to read
# archives back, nlohmann-json for the --json documents, Google Benchmark for bench/; groff and mandoc to check the manual page; the
# Debian package's tools (dpkg-shlibdeps and file for its dependencies, lintian); mmdebstrap and
# systemd-nspawn for the real-boot tests; strace and python3 for the fault sweep; faketime to hold
# the clock at one second for the runs that must share it.
PACKAGES := cmake g++ ninja-build pkg-config libgtest-dev libzip-dev nlohmann-json3-dev zip unzip psmisc util-linux mount clang-format \
            systemd iproute2 locales clang libclang-rt-14-dev libbenchmark-dev \
            groff-base mandoc dpkg-dev file lintian mmdebstrap systemd-container strace python3 faketime
# What building the program and its Debian package needs, and what the demo runs besides.
PACKAGE_PACKAGES := cmake g++ ninja-build pkg-config libzip-dev nlohmann-json3-dev dpkg-dev file gzip
DEMO_PACKAGES := cmake g++ ninja-build pkg-config libzip-dev nlohmann-json3-dev zip unzip psmisc util-linux mount systemd
# Elsewhere: the commands and header those packages provide.
COMMANDS := cmake g++ ninja pkg-config zip unzip unshare setpriv mount clang-format strace python3

# Fuzz targets run for a short, bounded time by "make test"; FUZZ_SECONDS changes it.
FUZZ_TARGETS := conf errdata Utf8 IPAddress StringToInteger AbsTimeToString FileName Manifest
FUZZ_SECONDS ?= 15

# The fault sweep; FAULTS_ARGS passes options (--limit N, --jobs N, --fault ..., --keep).
FAULTS_ARGS ?=
FAULTS := python3 tests/faults/sweep.py build/resetqxconfig $(FAULTS_ARGS) </dev/null

.PHONY: all build test demo deps fuzz bench package faults
.DEFAULT_GOAL := build

all: build

# Installs the Debian packages $(1) that are missing (as root), or names them.
define install_packages
if command -v dpkg-query >/dev/null 2>&1; then \
    missing=(); \
    for p in $(1); do \
        dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -q '^install ok installed$$' || missing+=("$$p"); \
    done; \
    if (( $${#missing[@]} )); then \
        if [[ $$(id -u) != 0 ]]; then \
            echo "make: missing Debian packages: $${missing[*]}" >&2; \
            echo "make: install them as root (apt-get install $${missing[*]}) or run make as root" >&2; \
            exit 1; \
        fi; \
        echo "make: installing $${missing[*]}"; \
        apt-get update </dev/null; \
        apt-get install -y --no-install-recommends "$${missing[@]}" </dev/null; \
    fi; \
fi
endef

deps:
	@$(call install_packages,$(PACKAGES))
	@if ! command -v dpkg-query >/dev/null 2>&1; then \
	    missing=(); \
	    for c in $(COMMANDS); do command -v "$$c" >/dev/null 2>&1 || missing+=("$$c"); done; \
	    [[ -f /usr/include/gtest/gtest.h || -f /usr/local/include/gtest/gtest.h ]] || missing+=("GoogleTest (gtest headers)"); \
	    pkg-config --exists libzip 2>/dev/null || missing+=("libzip (development files)"); \
	    [[ -f /usr/include/nlohmann/json.hpp || -f /usr/local/include/nlohmann/json.hpp ]] || missing+=("nlohmann-json (headers)"); \
	    if (( $${#missing[@]} )); then \
	        echo "make: not a Debian system; install these yourself: $${missing[*]}" >&2; \
	        echo "make: (Debian packages: $(PACKAGES))" >&2; \
	        exit 1; \
	    fi; \
	fi; \
	if ! locale -a 2>/dev/null | grep -qiE '^(de_DE|fr_FR)\.utf-?8$$'; then \
	    if [[ $$(id -u) == 0 ]] && command -v localedef >/dev/null 2>&1; then \
	        echo "make: generating the de_DE.UTF-8 locale"; \
	        localedef -i de_DE -c -f UTF-8 de_DE.UTF-8; \
	    else \
	        echo "make: no de_DE.UTF-8 locale: the decimal-comma test will be skipped" >&2; \
	    fi; \
	fi

build: deps
	cmake --preset default
	cmake --build --preset default

test: deps
	cmake --preset default
	cmake --build --preset default
	ctest --preset default </dev/null
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan </dev/null
	$(MAKE) --no-print-directory fuzz
	$(FAULTS)

# Only what the package holds is built: the program and the compressed manual page.
# The package needs only what builds it: no test framework, no test tools.
package:
	@$(call install_packages,$(PACKAGE_PACKAGES))
	cmake --preset package
	cmake --build --preset package --target resetqxconfig resetqxconfig_docs
	cd build-package && cpack --config CPackConfig.cmake
	@ls -l build-package/packages/resetqxconfig_*.deb

# Last in "make test": it needs only the default build's program, and a broken promise it finds
# should not keep the sanitizer and fuzz results from being seen.
faults: deps
	cmake --preset default
	cmake --build --preset default --target resetqxconfig
	$(FAULTS)

fuzz:
	for t in $(FUZZ_TARGETS); do sh fuzz/run.sh "$$t" $(FUZZ_SECONDS) </dev/null; done

# The demo runs the program alone: it builds nothing else.
demo:
	@$(call install_packages,$(DEMO_PACKAGES))
	cmake --preset package
	cmake --build --preset package --target resetqxconfig
	bash tests/e2e/demo.sh build-package/resetqxconfig

# The benchmark's own needs (GNU time, python3 to generate the stores) stay out of "make test".
bench: build
	@missing=(); \
	[[ -x /usr/bin/time ]] || missing+=(time); \
	command -v python3 >/dev/null 2>&1 || missing+=(python3); \
	if (( $${#missing[@]} )); then \
	    if [[ $$(id -u) == 0 ]] && command -v apt-get >/dev/null 2>&1; then \
	        apt-get install -y --no-install-recommends "$${missing[@]}" </dev/null; \
	    else \
	        echo "make: the benchmark needs: $${missing[*]}" >&2; exit 1; \
	    fi; \
	fi
	bash bench/run-bench.sh build/resetqxconfig
	bash bench/commands-bench.sh build/resetqxconfig
	cmake --build --preset default --target schedule_deletion
	bash bench/boot-script-bench.sh build/tests/e2e/schedule_deletion
