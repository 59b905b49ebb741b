# GrayRamp: one driver for building, running and testing the image.
#
#   make              build the image for every architecture
#   make ARCH=ia32    build one
#   make test         host tests, image checks and the firmware tests
#
# Everything a target needs is installed on first use (tools/ensure-packages).

ARCHES := ia32 x64 aa64
ARCH ?= ia32
BUILD ?= build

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
LDFLAGS_EFI = /subsystem:efi_application /entry:EfiMain /nodefaultlib \
	/machine:$($(1)_MACHINE) /dynamicbase /nxcompat /tsaware:no \
	/opt:ref /opt:icf /debug:none /timestamp:0 /filealign:512

CXX_SOURCES := application/GrayRamp.cpp startup/EntryPoint.cpp \
	startup/Arguments.cpp startup/Print.cpp
C_SOURCES := startup/CallMain.c startup/CompilerSupport.c
HEADERS := $(wildcard uefi/*.h uefi/Protocol/*.h startup/*.h application/*.h)

ENSURE := tools/ensure-packages
BUILD_PACKAGES := clang lld make
IMAGE_PACKAGES := mtools fdisk
SIGN_PACKAGES := openssl sbsigntool
TEST_PACKAGES := cmake g++ googletest libgtest-dev python3 binutils $(IMAGE_PACKAGES) qemu-system-x86 \
	ovmf-ia32 ovmf qemu-system-arm qemu-efi-aarch64 $(SIGN_PACKAGES)
TEST_ARCHES := ia32 x64 aa64
RUN_PACKAGES_ia32 := qemu-system-x86 ovmf-ia32
RUN_PACKAGES_x64 := qemu-system-x86 ovmf
RUN_PACKAGES_aa64 := qemu-system-arm qemu-efi-aarch64
BOOT_NAME_ia32 := BOOTIA32.EFI
BOOT_NAME_x64 := BOOTX64.EFI
BOOT_NAME_aa64 := BOOTAA64.EFI
JOBS ?= $(shell nproc)
SPACE := $(subst ,, )

.PHONY: all test run image signed-image bench sign clean packages-build packages-test packages-run
all: $(foreach a,$(ARCHES),$(BUILD)/$(a)/GrayRamp.efi)

packages-build:
	@$(ENSURE) $(BUILD_PACKAGES)

packages-test: packages-build
	@$(ENSURE) $(TEST_PACKAGES)

packages-run: packages-build
	@$(ENSURE) python3 $(RUN_PACKAGES_$(ARCH)) $(if $(filter window,$(VIEW)),qemu-system-gui)

# A USB stick: GPT, one EFI System Partition holding the image twice.
#   make image [ARCH=ia32]                      build/ARCH/GrayRamp.img
#   make image SIGNED=1 [KEY= CERT=] [ARCH=]    build/ARCH/GrayRamp.signed.img
image: $(if $(filter 1,$(SIGNED)),signed-image,$(BUILD)/$(ARCH)/GrayRamp.img)
$(BUILD)/%/GrayRamp.img: $(BUILD)/%/GrayRamp.efi tools/make-disk-image
	@$(ENSURE) $(IMAGE_PACKAGES)
	tools/make-disk-image $< $(BOOT_NAME_$*) $@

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
	tools/make-disk-image $(SIGNED_EFI) $(BOOT_NAME_$(ARCH)) $(SIGNED_IMG)

# One run on emulated firmware, with a report and pictures in build/run/.
VIEW ?= none
GOP ?= vga
BOOT ?= shell
ARGS ?=
run: packages-run $(BUILD)/$(ARCH)/GrayRamp.efi
	python3 tools/run.py --arch $(ARCH) --image $(BUILD)/$(ARCH)/GrayRamp.efi \
		--view $(VIEW) --gop $(GOP) --boot $(BOOT) --args '$(subst ','\'',$(ARGS))'

# Size and speed figures (a benchmark, not a test).
BENCH_ARCHES ?= $(TEST_ARCHES)
bench: packages-test all
	python3 tools/bench.py --build $(BUILD) $(BENCH_ARCHES)

# Host tests, image checks and firmware tests, all through CTest.
test: packages-test all $(foreach a,$(TEST_ARCHES),$(BUILD)/$(a)/GrayRamp.img)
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
endef
$(foreach a,$(ARCHES),$(eval $(call ARCH_RULES,$(a))))

clean:
	rm -rf $(BUILD)
