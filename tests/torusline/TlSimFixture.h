// The simulated bridge as the central manager gets it: a private copy of libtlbridge_sim.so (owned by the
// test's user, mode 0755: what TlManager accepts) loaded through TlManager::initializeTl with a model file
// the test writes into its own folder.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/TestRoot.h"
#include "torusline/TlBridgeApi.h"
#include "torusline/TlBridgeCodes.h"
#include "torusline/TlManager.h"
#include "torusline/TlRecords.h"

class TlSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_test_folder("tl");
        ASSERT_FALSE(dir_.empty());
        lib_ = dir_ + "/libtlbridge_sim.so";
        std::filesystem::copy_file(OX_TLSIM_LIBRARY, lib_);
        ::chmod(lib_.c_str(), 0755);
        model_ = dir_ + "/model";
    }

    void writeModel(const std::string& text) {
        // A new file each time (written beside, then renamed): the bridge sees the change by its identity.
        std::string tmp = model_ + ".new";
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, model_);
    }

    // Loads the bridge with the model text; the test fails unless both load.
    void load(const std::string& model) {
        writeModel(model);
        ASSERT_EQ(manager_.initializeTl(string(lib_.c_str()), string(model_.c_str()), &machine_, "tl1"),
                  TlManager::kSuccess)
            << manager_.lastError().c_str();
    }

    // tlsim_load of the loaded bridge: 0 or the number of the bad line.
    int simLoad(const std::string& model) {
        writeModel(model);
        void* h = ::dlopen(lib_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return -100;
        auto fn = reinterpret_cast<tlsim_load_fn>(::dlsym(h, TL_SIM_LOAD_SYMBOL));
        int rc = fn ? fn(model_.c_str()) : -100;
        ::dlclose(h);
        return rc;
    }
    std::string simError() {
        void* h = ::dlopen(lib_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto fn = h ? reinterpret_cast<tlsim_last_error_fn>(::dlsym(h, TL_SIM_ERROR_SYMBOL)) : nullptr;
        std::string out = fn ? fn() : "";
        if (h) ::dlclose(h);
        return out;
    }

    // Reading items.
    static int integer(rm_element_t* h, int code) {
        int v = -999;
        EXPECT_EQ(rm_get_data_p(h, code, &v), 0) << "item " << code;
        return v;
    }
    static int byte(rm_element_t* h, int code) {
        unsigned char v = 0xEE;
        EXPECT_EQ(rm_get_data_p(h, code, &v), 0) << "item " << code;
        return v;
    }
    static std::string text(rm_element_t* h, int code) {
        char* p = nullptr;
        EXPECT_EQ(rm_get_data_p(h, code, &p), 0) << "item " << code;
        std::string out = p ? p : "<null>";
        std::free(p);
        return out;
    }
    static rm_element_t* handle(rm_element_t* h, int code) {
        rm_element_t* v = nullptr;
        EXPECT_EQ(rm_get_data_p(h, code, &v), 0) << "item " << code;
        return v;
    }
    static rm_size3D triple(rm_element_t* h, int code) {
        rm_size3D v{-1, -1, -1};
        EXPECT_EQ(rm_get_data_p(h, code, &v), 0) << "item " << code;
        return v;
    }

    std::string dir_, lib_, model_;
    TlManager manager_;
    TlMachine machine_;
};
