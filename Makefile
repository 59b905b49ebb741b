# GrayRamp: one driver for building, running and testing the image.
#
#   make              build the images for every architecture: GrayRamp,
#                     GopProbe and the fault drivers in fixtures/
#   make ARCH=ia32    build one
#   make test         host tests, image checks and the firmware tests
#   make help         every target and option (tools/make-help.txt)
#
# Everything a target needs is installed on first use (tools/ensure-packages).

ARCHES := ia32 x64 aa64
# Given ARCH (command line or environment), `make` and `make bench` take
# that architecture only; so note whether it was given before defaulting it.
ARCH_GIVEN := $(filter-out undefined,$(origin ARCH))
ARCH ?= ia32
BUILD ?= build
TEST_ARCHES ?= $(ARCHES)
BENCH_ARCHES ?= $(if $(ARCH_GIVEN),$(ARCH),$(TEST_ARCHES))
BUILD_ARCHES := $(if $(ARCH_GIVEN),$(ARCH),$(ARCHES))
VIEW ?= none
GOP ?= vga
BOOT ?= shell
ARGS ?=

# Option checks, made while make reads this file, so that a wrong value
# stops it before anything is installed or built. Each is made only when a
# goal uses the option, so that `make clean` never trips on a stale one.
GOALS := all test run check matrix image bench sign clean help
GOALS_GIVEN := $(or $(MAKECMDGOALS),all)
uses = $(filter $(1),$(GOALS_GIVEN))

# Names people reach for first, and the architecture each one means here.
ARCH_MEANT_IA32 := ia32
ARCH_MEANT_i386 := ia32
ARCH_MEANT_i686 := ia32
ARCH_MEANT_X64 := x64
ARCH_MEANT_x86_64 := x64
ARCH_MEANT_amd64 := x64
ARCH_MEANT_AA64 := aa64
ARCH_MEANT_arm64 := aa64
ARCH_MEANT_aarch64 := aa64
# $(call arch_error,WHAT,WORD,PREFIX): stops, as WHAT (naming WORD) is no
# architecture, with the one meant if WORD is a known mistake.
arch_error = $(error $(1) is not an architecture here$(if $(ARCH_MEANT_$(2)),: use $(3)$(ARCH_MEANT_$(2))) (valid: $(ARCHES)))
# $(call check_list,NAME): every word of the list in NAME is an architecture.
check_list = $(foreach a,$(filter-out $(ARCHES),$($(1))),$(call arch_error,$(a) in $(1),$(a),))
# $(call check_choice,NAME,VALUES): NAME holds exactly one of VALUES.
check_choice = $(if $(filter-out 1,$(words $($(1))))$(filter-out $(2),$($(1))),$(error $(1)=$($(1)) is unknown (valid: $(2))))

ifneq ($(ARCH_GIVEN),)
ifneq ($(call uses,all image sign run check bench),)
ifneq ($(words $(ARCH)),1)
$(error ARCH="$(ARCH)" is not one architecture (valid: $(ARCHES)))
endif
ARCH_FROM := $(if $(filter environment%,$(origin ARCH)), (from the environment))
$(if $(filter-out $(ARCHES),$(ARCH)),$(call arch_error,ARCH=$(ARCH)$(ARCH_FROM),$(ARCH),ARCH=))
endif
endif

ifneq ($(call uses,test),)
$(call check_list,TEST_ARCHES)
endif

ifneq ($(call uses,bench),)
ifeq ($(strip $(BENCH_ARCHES)),)
$(error BENCH_ARCHES is empty (valid: $(ARCHES)))
endif
$(call check_list,BENCH_ARCHES)
endif

ifneq ($(call uses,run),)
ifneq ($(SECUREBOOT),)
$(call check_choice,SECUREBOOT,1)
ifneq ($(ARCH),x64)
$(error SECUREBOOT=1 needs ARCH=x64: the only firmware here with Secure Boot keys enrolled)
endif
endif
endif
ifneq ($(call uses,run check),)
$(call check_choice,GOP,vga none)
$(call check_choice,BOOT,shell loader)
$(call check_choice,VIEW,none window)
ifeq ($(VIEW)$(DISPLAY)$(WAYLAND_DISPLAY),window)
$(error VIEW=window needs a desktop session, and neither DISPLAY nor WAYLAND_DISPLAY is set: use VIEW=none)
endif
ifeq ($(BOOT)$(if $(strip $(ARGS)),+ARGS),loader+ARGS)
$(error BOOT=loader takes no ARGS: the boot manager passes no arguments (drop ARGS or use BOOT=shell))
endif
# `make run ARGS=a b` hands make a goal `b`: stop before anything runs.
# Paths such as build/x64/GrayRamp.efi are file targets and pass.
UNKNOWN_GOALS := $(strip $(foreach g,$(filter-out $(GOALS) packages-%,$(MAKECMDGOALS)),$(if $(findstring /,$(g)),,$(g))))
ifneq ($(UNKNOWN_GOALS),)
ifneq ($(strip $(ARGS)),)
$(error no target '$(firstword $(UNKNOWN_GOALS))': to pass several arguments, quote them: ARGS="$(strip $(ARGS)) $(UNKNOWN_GOALS)")
else
$(error no target '$(firstword $(UNKNOWN_GOALS))': to pass it to GrayRamp, use ARGS="$(UNKNOWN_GOALS)")
endif
endif
endif

CXX_EFI := clang++
CC_EFI := clang
LINK_EFI := lld-link

ia32_TARGET := i686-unknown-windows
ia32_MACHINE := x86
ia32_CFLAGS := -mno-stack-arg-probe
x64_TARGET := x86_64-unknown-windows
x64_MACHINE := x64
x64_CFLAGS := -mno-stack-arg-probe -mno-red-zone
aa64_TARGET := aarch64-unknown-windows
aa64_MACHINE := arm64
aa64_CFLAGS :=

# Freestanding: no C library, no exceptions, no RTTI, no static
# constructors, no stack protector, and general-purpose registers only
# since the firmware may leave the SSE unit off.
COMMON_FLAGS = --target=$($(1)_TARGET) -ffreestanding -fno-stack-protector \
	-mgeneral-regs-only -Os -ffunction-sections -fdata-sections \
	-Wall -Wextra -Werror -I. $($(1)_CFLAGS)
CXXFLAGS_EFI = $(call COMMON_FLAGS,$(1)) -std=c++20 -fno-exceptions -fno-rtti \
	-fno-threadsafe-statics -fno-asynchronous-unwind-tables
CFLAGS_EFI = $(call COMMON_FLAGS,$(1)) -std=c11

# No debug directory and a zero timestamp, so that rebuilds are identical.
LINK_COMMON = /nodefaultlib /machine:$($(1)_MACHINE) /dynamicbase /nxcompat /tsaware:no \
	/opt:ref /opt:icf /debug:none /timestamp:0 /filealign:512
LDFLAGS_EFI = /subsystem:efi_application /entry:EfiMain $(call LINK_COMMON,$(1))
# The fault drivers stay resident once their entry returns.
LDFLAGS_DRIVER = /subsystem:efi_boot_service_driver /entry:FaultDriverEntry \
	$(call LINK_COMMON,$(1))

CXX_SOURCES := application/GrayRamp.cpp startup/EntryPoint.cpp \
	startup/Arguments.cpp startup/Print.cpp
C_SOURCES := startup/CallMain.c startup/CompilerSupport.c
HEADERS := $(wildcard uefi/*.h uefi/Protocol/*.h startup/*.h application/*.h tests/fixtures/*.h)

# GopProbe: reports the firmware's Graphics Output, with the same start-up.
PROBE_SOURCES := probe/GopProbe.cpp startup/EntryPoint.cpp startup/Arguments.cpp \
	startup/Print.cpp startup/CallMain.c startup/CompilerSupport.c
# Fault-injection drivers for the firmware checks: tests/fixtures/<fault>.cpp
# each, with the shared patching code.
FAULTS := PartialFill LostChannel NoDraw WrongLevel SlowFill
FAULT_SOURCES := tests/fixtures/BltFault.cpp startup/CompilerSupport.c

ENSURE := tools/ensure-packages
BUILD_PACKAGES := clang lld make
IMAGE_PACKAGES := mtools fdisk
SIGN_PACKAGES := openssl sbsigntool
TEST_PACKAGES := cmake g++ googletest libgtest-dev python3 binutils $(IMAGE_PACKAGES) qemu-system-x86 \
	ovmf-ia32 ovmf qemu-system-arm qemu-efi-aarch64 u-boot-qemu $(SIGN_PACKAGES)
# make matrix also checks its page in a real browser.
MATRIX_PACKAGES := python3 mtools qemu-system-x86 ovmf-ia32 ovmf qemu-system-arm qemu-efi-aarch64 \
	u-boot-qemu chromium
RUN_PACKAGES_ia32 := qemu-system-x86 ovmf-ia32
RUN_PACKAGES_x64 := qemu-system-x86 ovmf
RUN_PACKAGES_aa64 := qemu-system-arm qemu-efi-aarch64
# \EFI\BOOT\ names and the other per-architecture facts live in
# harness/machines.py.
boot_name = $$(python3 -m harness.machines $(1) boot_file)
JOBS ?= $(shell nproc)
SPACE := $(subst ,, )

# Everything `make` builds for architecture $(1).
ARCH_OUTPUTS = $(BUILD)/$(1)/GrayRamp.efi $(BUILD)/$(1)/GopProbe.efi \
	$(patsubst %,$(BUILD)/$(1)/fixtures/%.efi,$(FAULTS))

.PHONY: $(GOALS) packages-build packages-test packages-run packages-matrix
all: $(foreach a,$(BUILD_ARCHES),$(call ARCH_OUTPUTS,$(a)))

# The targets and options. README.md's tables must agree with this file
# (tests/tools/test_make.py checks them).
help:
	@cat tools/make-help.txt

packages-build:
	@$(ENSURE) $(BUILD_PACKAGES)

packages-test: packages-build
	@$(ENSURE) $(TEST_PACKAGES)

packages-run: packages-build
	@$(ENSURE) python3 mtools $(RUN_PACKAGES_$(ARCH)) $(if $(filter window,$(VIEW)),qemu-system-gui) \
		$(if $(filter 1,$(SECUREBOOT)),openssl sbsigntool)

# A USB stick: GPT, one EFI System Partition holding the image twice.
#   make image [ARCH=ia32]                      build/ARCH/GrayRamp.img
#   make image SIGNED=1 [KEY= CERT=] [ARCH=]    build/ARCH/GrayRamp.signed.img
image: $(if $(filter 1,$(SIGNED)),signed-image,$(BUILD)/$(ARCH)/GrayRamp.img)
$(BUILD)/%/GrayRamp.img: $(BUILD)/%/GrayRamp.efi tools/make-disk-image
	@$(ENSURE) $(IMAGE_PACKAGES)
	tools/make-disk-image $< $(call boot_name,$*) $@

# A Secure Boot signed copy, for firmware with CERT (or its CA) in db.
# A protected key's passphrase: GRAYRAMP_KEY_PASSPHRASE or a prompt.
#   make sign KEY=db.key CERT=db.pem [ARCH=x64]
# KEY and CERT are not files make can track, so these always sign afresh.
SIGNED_EFI := $(BUILD)/$(ARCH)/GrayRamp.signed.efi
SIGNED_IMG := $(BUILD)/$(ARCH)/GrayRamp.signed.img
sign: $(BUILD)/$(ARCH)/GrayRamp.efi
	@rm -f $(SIGNED_EFI)
	@test -n '$(KEY)' && test -n '$(CERT)' || \
		{ echo "usage: make sign KEY=KEY.pem CERT=CERT.pem [ARCH=$(ARCH)]" >&2; exit 2; }
	@$(ENSURE) $(SIGN_PACKAGES)
	tools/sign '$(KEY)' '$(CERT)' $< $(SIGNED_EFI)

# Without KEY and CERT: Debian's published test key (package ovmf), which
# only test machines with that key enrolled accept.
SNAKEOIL_KEY := /usr/share/ovmf/PkKek-1-snakeoil.key
SNAKEOIL_CERT := /usr/share/ovmf/PkKek-1-snakeoil.pem
ifeq ($(KEY)$(CERT),)
# Through the environment: not even this published one goes on a command line.
signed-image: export GRAYRAMP_KEY_PASSPHRASE := snakeoil
endif
signed-image: $(BUILD)/$(ARCH)/GrayRamp.efi tools/sign tools/make-disk-image
	@rm -f $(SIGNED_EFI) $(SIGNED_IMG)
	@case '$(if $(KEY),key)$(if $(CERT),cert)' in key|cert) \
		echo "usage: make image SIGNED=1 [KEY=KEY.pem CERT=CERT.pem] [ARCH=$(ARCH)] (both or neither)" >&2; exit 2;; esac
	@$(ENSURE) $(SIGN_PACKAGES) $(IMAGE_PACKAGES) $(if $(KEY),,ovmf)
ifeq ($(KEY)$(CERT),)
	@echo "no KEY and CERT given: signing with Debian's snakeoil test key $(SNAKEOIL_KEY)"
	tools/sign $(SNAKEOIL_KEY) $(SNAKEOIL_CERT) $< $(SIGNED_EFI)
else
	tools/sign '$(KEY)' '$(CERT)' $< $(SIGNED_EFI)
endif
	tools/make-disk-image $(SIGNED_EFI) $(call boot_name,$(ARCH)) $(SIGNED_IMG)

# A make value as one shell word.
quote = '$(subst ','\'',$(1))'

# One run on emulated firmware, with a report and pictures in build/run/.
run: packages-run $(BUILD)/$(ARCH)/GrayRamp.efi
	@python3 tools/run.py --arch $(ARCH) --image $(BUILD)/$(ARCH)/GrayRamp.efi \
		--out $(call quote,$(BUILD)/run/$(ARCH)$(if $(NAME),-$(NAME))) \
		--view $(VIEW) --gop $(GOP) --boot $(BOOT) --args $(call quote,$(ARGS)) \
		$(if $(filter 1,$(SECUREBOOT)),--secure-boot $(if $(KEY),--key $(call quote,$(KEY)) --cert $(call quote,$(CERT))))

# A verdict on the firmware's graphics output: PASS/FAIL checks, and
# report.json, junit.xml, ramp.svg and frames.png in build/check/ARCH[-NAME]/.
# Exit status 0 pass, 1 fail, 2 no verdict.
FIRMWARE ?=
VARS ?=
DRIVER ?=
RES ?=
DEVICE ?=
NAME ?=
CHECK_OUT = $(BUILD)/check/$(ARCH)$(if $(NAME),-$(NAME))
check: packages-run $(BUILD)/$(ARCH)/GrayRamp.efi $(BUILD)/$(ARCH)/GopProbe.efi
	@python3 tools/check.py --arch $(ARCH) --image $(BUILD)/$(ARCH)/GrayRamp.efi \
		--out $(call quote,$(CHECK_OUT)) --view $(VIEW) --gop $(GOP) --boot $(BOOT) \
		--args $(call quote,$(ARGS)) $(if $(FIRMWARE),--firmware $(call quote,$(FIRMWARE))) \
		$(if $(VARS),--vars $(call quote,$(VARS))) $(if $(DRIVER),--driver $(call quote,$(DRIVER))) \
		$(if $(RES),--res $(call quote,$(RES))) $(if $(DEVICE),--device $(call quote,$(DEVICE)))

# make check over every firmware, architecture, display device and mode:
# a table, and build/matrix/index.html, which headless Chromium must show
# whole. Exit status 0 when every run passes or is in tools/matrix-expected.txt.
MATRIX_JOBS ?=
MATRIX_ONLY ?=
packages-matrix: packages-build
	@$(ENSURE) $(MATRIX_PACKAGES)

matrix: packages-matrix $(foreach a,$(ARCHES),$(BUILD)/$(a)/GrayRamp.efi $(BUILD)/$(a)/GopProbe.efi)
	@status=0; python3 tools/matrix.py --build $(BUILD) $(if $(MATRIX_JOBS),--jobs $(MATRIX_JOBS)) \
		$(if $(MATRIX_ONLY),--only $(call quote,$(MATRIX_ONLY))) || status=$$?; \
	[ $$status -eq 2 ] && exit 2; \
	python3 tools/check-page.py $(BUILD)/matrix/index.html --screenshot $(BUILD)/matrix/index.png || exit 1; \
	exit $$status

# Size and speed figures (a benchmark, not a test).
bench: packages-test $(foreach a,$(BENCH_ARCHES),$(BUILD)/$(a)/GrayRamp.efi)
	python3 tools/bench.py --build $(BUILD) $(BENCH_ARCHES)

# Host tests, image checks and firmware tests, all through CTest.
test: packages-test $(foreach a,$(TEST_ARCHES),$(call ARCH_OUTPUTS,$(a)) $(BUILD)/$(a)/GrayRamp.img)
	cmake -S . -B $(BUILD)/tests -DGRAYRAMP_BUILD=$(abspath $(BUILD)) \
		-DGRAYRAMP_FIRMWARE_ARCHES="$(subst $(SPACE),;,$(strip $(TEST_ARCHES)))"
	cmake --build $(BUILD)/tests -j $(JOBS)
	ctest --test-dir $(BUILD)/tests --output-on-failure -j $(JOBS)

define ARCH_RULES
$(BUILD)/$(1)/obj/%.cpp.obj: %.cpp $(HEADERS) | packages-build
	@mkdir -p $$(dir $$@)
	$(CXX_EFI) $$(call CXXFLAGS_EFI,$(1)) -c $$< -o $$@

$(BUILD)/$(1)/obj/%.c.obj: %.c | packages-build
	@mkdir -p $$(dir $$@)
	$(CC_EFI) $$(call CFLAGS_EFI,$(1)) -c $$< -o $$@

$(BUILD)/$(1)/GrayRamp.efi: $(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(CXX_SOURCES) $(C_SOURCES))
	$(LINK_EFI) $$(call LDFLAGS_EFI,$(1)) /out:$$@ $$^

$(BUILD)/$(1)/GopProbe.efi: $(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(PROBE_SOURCES))
	$(LINK_EFI) $$(call LDFLAGS_EFI,$(1)) /out:$$@ $$^

$(patsubst %,$(BUILD)/$(1)/fixtures/%.efi,$(FAULTS)): $(BUILD)/$(1)/fixtures/%.efi: \
		$(BUILD)/$(1)/obj/tests/fixtures/%.cpp.obj \
		$(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(FAULT_SOURCES))
	@mkdir -p $$(dir $$@)
	$(LINK_EFI) $$(call LDFLAGS_DRIVER,$(1)) /out:$$@ $$^
endef
$(foreach a,$(ARCHES),$(eval $(call ARCH_RULES,$(a))))

clean:
	rm -rf $(BUILD)
