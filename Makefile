# Kelvane: top-level commands. The build itself is CMake's, in build/.
BUILD     ?= build
JOBS      ?= $(shell nproc)
PREFIX    ?= /usr/local
CMAKE_ARGS ?=

# Debian packages the build, the tests and the demo need.
PACKAGES := cmake make g++ pkg-config qt6-base-dev libgtest-dev libgmock-dev \
            fonts-liberation fonts-dejavu-core xvfb xauth clang libclang-rt-14-dev \
            nlohmann-json3-dev libssl-dev ser2net ccache \
            qt6-tools-dev qt6-l10n-tools
# What `make deb` needs besides: dpkg-shlibdeps and file for CPack's
# dependency scan, lintian to check the package; bash-completion for
# deb-check to try the installed completion.
DEB_PACKAGES := dpkg-dev file lintian bash-completion
# What man-check formats the man pages with.
MAN_PACKAGES := groff-base
# What `make lab-check` needs: LAVA's dispatcher, labgrid, ser2net for the
# box's line and telnet for LAVA's console.
LAB_PACKAGES := lava-dispatcher python3-labgrid ser2net telnet

.PHONY: all build test deps demo bench tsan asan fuzz soak install screenshot clean deb deb-check man-check lab-check

all: build

deps:
	@sh tools/deps.sh $(PACKAGES)

$(BUILD)/CMakeCache.txt:
	@sh tools/deps.sh --quiet $(PACKAGES)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@sh tools/deps.sh --quiet $(PACKAGES)
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer, and under AddressSanitizer with
# UndefinedBehaviorSanitizer. Window tests are left out of the thread run:
# Qt's own libraries are not instrumented and report races of their own.
tsan:
	@sh tools/deps.sh --quiet $(PACKAGES)
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=thread -DKELVANE_GUI=OFF $(CMAKE_ARGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS)

asan:
	@sh tools/deps.sh --quiet $(PACKAGES)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=address $(CMAKE_ARGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" ctest --output-on-failure -j $(JOBS)

# Builds only the programs the demo runs (make test builds the tests too).
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target programs
	sh tools/demo.sh $(BUILD)

bench: build
	sh tools/bench.sh $(BUILD)

fuzz:
	@sh tools/deps.sh --quiet $(PACKAGES)
	sh tools/fuzz.sh

# Every man page formatted with all of groff's warnings, and no words run together.
man-check:
	@sh tools/deps.sh --quiet $(MAN_PACKAGES)
	sh tools/man-check.sh

screenshot: build
	sh tools/screenshot.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, from the build the tests ran on: $(BUILD)/kelvane_VERSION_ARCH.deb,
# then lintian over it (any error fails; tools/lintian.sh says what it shows).
deb: build
	@sh tools/deps.sh --quiet $(DEB_PACKAGES)
	rm -f $(BUILD)/kelvane_*.deb
	cd $(BUILD) && cpack -G DEB
	sh tools/lintian.sh $(BUILD)/kelvane_*.deb

# As root: installs the package, runs what it installed, removes it and
# checks that nothing is left behind (what CI does after make test).
deb-check: deb
	sh tools/deb-check.sh $(BUILD)

# As root: the LAVA template and the labgrid driver of contrib/ under the real
# lava-run and labgrid, against the simulated box behind ser2net (docs/lab.md).
lab-check: $(BUILD)/CMakeCache.txt
	@sh tools/deps.sh --quiet $(LAB_PACKAGES)
	cmake --build $(BUILD) -j $(JOBS) --target kelvane-cli kelvane-box
	/usr/bin/python3 tools/lab-check.py $(BUILD)

clean:
	rm -rf $(BUILD) build-tsan build-asan build-fuzz

# Transfers back to back for SOAK_SECONDS (default 120) with random faults;
# prints the seed, the transfers, the faults injected and the failures.
soak: $(BUILD)/CMakeCache.txt
	sh tools/soak.sh $(BUILD)
