// HDF5 helper layer: half-precision storage, attribute helpers and the failure
// messages of the checked wrappers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/hdf5_util.h"
#include "support/fatal.h"
#include "support/scratch_dir.h"

namespace
{
// Each test works on a new HDF5 file in its own scratch directory. SetUp creates both, and
// TearDown removes the directory.
class Hdf5Util : public ::testing::Test
{
 protected:
  // Registers the half-precision converter and the special integer types once per process. They
  // are created only while Halfprec_memtype is still negative, so a later suite does not register
  // them twice.
  static void SetUpTestSuite()
  {
    if(Halfprec_memtype < 0)
      {
        my_create_HDF5_halfprec_handler();
        my_create_HDF5_special_integer_types();
      }
  }

  void SetUp() override
  {
    dir   = vortan_test::make_scratch_dir("vortan_h5_");
    fname = dir + "/t.hdf5";
    // H5F_ACC_TRUNC replaces any file of that name. If creation fails, the ASSERT ends the test
    // and file stays negative.
    file = H5Fcreate(fname.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file, 0);
  }
  void TearDown() override
  {
    // A failed H5Fcreate leaves file at -1, so only a real handle is closed.
    if(file >= 0)
      H5Fclose(file);
    vortan_test::remove_scratch_dir(dir);
  }

  std::string dir, fname;
  hid_t file = -1;
};

TEST_F(Hdf5Util, HalfPrecisionDatasetRoundTrip)
{
  const double inf = std::numeric_limits<double>::infinity();
  // Half precision keeps 11 significant bits, and its largest finite value is 65504. With
  // round-to-nearest, 65519 still rounds down to 65504, while 65520, the midpoint to the next step
  // of 65536, becomes infinity. 0.1 comes back as the nearest half, and 6.0e-8 as 2^-24, the
  // smallest subnormal.
  struct
  {
    double in, out;
  } cases[] = {
      {0.0, 0.0},          {1.0, 1.0},   {-2.5, -2.5},     {65504.0, 65504.0}, // largest finite half
      {65519.0, 65504.0},  {65520.0, inf}, {-70000.0, -inf}, {0.1, 0.0999755859375},
      {6.0e-8, 5.9604644775390625e-08}, // smallest subnormal
  };
  const int n = sizeof(cases) / sizeof(cases[0]);
  // One slot beyond the cases holds a NaN, checked with isnan because a NaN never compares equal.
  std::vector<double> in(n + 1), out(n + 1);
  for(int i = 0; i < n; i++)
    in[i] = cases[i].in;
  in[n] = std::nan("");

  hsize_t dims[1] = {(hsize_t)n + 1};
  hid_t space = my_H5Screate_simple(1, dims, nullptr);
  // The dataset's file type is the half type while memory is native double, so both the write and
  // the read pass through the registered converter.
  hid_t dset = my_H5Dcreate(file, "H", Halfprec_memtype, space, H5P_DEFAULT);
  my_H5Dwrite(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, in.data(), "H");

  hid_t ftype = H5Dget_type(dset);
  EXPECT_EQ(H5Tget_size(ftype), 2u);
  H5Tclose(ftype);

  my_H5Dread(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data(), "H");
  for(int i = 0; i < n; i++)
    EXPECT_EQ(out[i], cases[i].out) << "input " << cases[i].in;
  EXPECT_TRUE(std::isnan(out[n]));

  std::vector<float> outf(n + 1);
  // The second read is into float, and each value must equal the double result cast to float, so
  // the float path rounds no differently.
  my_H5Dread(dset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, outf.data(), "H");
  for(int i = 0; i < n; i++)
    EXPECT_EQ(outf[i], (float)cases[i].out);

  my_H5Dclose(dset, "H");
  // The second argument of the close wrappers only names the object in failure messages. For
  // dataspaces it is the kind, as the fatal checks below show.
  my_H5Sclose(space, H5S_SIMPLE);
}

TEST_F(Hdf5Util, HalfConverterDeclinesUnsupportedPairs)
{
  H5T_cdata_t *found = nullptr;
  // H5Tfind returns the conversion function registered for a pair of types. Both directions, half
  // to double and float to half, must resolve to hdf5_conv_half.
  EXPECT_EQ(H5Tfind(Halfprec_memtype, H5T_NATIVE_DOUBLE, &found), &hdf5_conv_half);
  EXPECT_EQ(H5Tfind(H5T_NATIVE_FLOAT, Halfprec_memtype, &found), &hdf5_conv_half);

  H5T_cdata_t cdata;
  memset(&cdata, 0, sizeof(cdata));
  // H5T_CONV_INIT is the set-up call made before any conversion. The routine accepts a supported
  // pair by returning 0 and clears need_bkg, since it needs no background buffer.
  cdata.command = H5T_CONV_INIT;
  cdata.need_bkg = H5T_BKG_YES;

  EXPECT_EQ(hdf5_conv_half(Halfprec_memtype, H5T_NATIVE_FLOAT, &cdata, 0, 0, 0, nullptr, nullptr, H5P_DEFAULT), 0);
  EXPECT_EQ(cdata.need_bkg, H5T_BKG_NO);
  EXPECT_EQ(hdf5_conv_half(H5T_NATIVE_DOUBLE, Halfprec_memtype, &cdata, 0, 0, 0, nullptr, nullptr, H5P_DEFAULT), 0);

  // neither side half, or a partner of a size the routine cannot convert
  EXPECT_LT(hdf5_conv_half(H5T_NATIVE_FLOAT, H5T_NATIVE_DOUBLE, &cdata, 0, 0, 0, nullptr, nullptr, H5P_DEFAULT), 0);
  EXPECT_LT(hdf5_conv_half(Halfprec_memtype, H5T_NATIVE_LDOUBLE, &cdata, 0, 0, 0, nullptr, nullptr, H5P_DEFAULT), 0);

  // the conversion step itself refuses a size pair rather than reporting success
  cdata.command = H5T_CONV_CONV;
  char buf[32] = {0};
  // This call passes one element with a real buffer. The negative return shows that the conversion
  // call checks the sizes too, not only the set-up call.
  EXPECT_LT(hdf5_conv_half(Halfprec_memtype, H5T_NATIVE_LDOUBLE, &cdata, 1, 0, 0, buf, nullptr, H5P_DEFAULT), 0);
}

TEST_F(Hdf5Util, SpecialIntegerTypeSizes)
{
  // The 48-bit integer occupies 6 bytes with all 48 bits significant.
  EXPECT_EQ(H5Tget_size(Int48_memtype), 6u);
  EXPECT_EQ(H5Tget_precision(Int48_memtype), 48u);
  EXPECT_EQ(H5Tget_size(Int128_memtype), 16u);
}

TEST_F(Hdf5Util, AttributeHelpers)
{
  hid_t grp = my_H5Gcreate(file, "/Header", 0);

  int one = 7;
  write_scalar_attribute(grp, "X", &one, H5T_NATIVE_INT);
  // same name again with another type and extent replaces the attribute
  double vec[3] = {1.5, -2.0, 3.25};
  write_vector_attribute(grp, "X", vec, H5T_NATIVE_DOUBLE, 3);
  double back[3] = {0, 0, 0};
  read_vector_attribute(grp, "X", back, H5T_NATIVE_DOUBLE, 3);
  EXPECT_EQ(memcmp(vec, back, sizeof(vec)), 0);
  hid_t a = H5Aopen_name(grp, "X");
  hid_t t = H5Aget_type(a);
  // Class FLOAT shows that the int scalar was replaced by a new attribute, not just given a new
  // value.
  EXPECT_EQ(H5Tget_class(t), H5T_FLOAT);
  H5Tclose(t);
  H5Aclose(a);

  // 2^40 does not fit in 32 bits, so only a true 64-bit round trip gives it back.
  long long big = 1LL << 40, got = 0;
  write_scalar_attribute(grp, "Big", &big, H5T_NATIVE_INT64);
  // read_scalar_attribute tries two names and returns which one it found: 1 for the second, 0 for
  // the first. In both cases the value is read.
  EXPECT_EQ(read_scalar_attribute(grp, "Missing", "Big", &got, H5T_NATIVE_INT64), 1);
  EXPECT_EQ(got, big);
  got = 0;
  EXPECT_EQ(read_scalar_attribute(grp, "Big", "Missing", &got, H5T_NATIVE_INT64), 0);
  EXPECT_EQ(got, big);

  struct
  {
    const char *name, *text;
  } strings[] = {{"Git_commit", "abc123"}, {"Git_date", ""}};
  for(auto &s : strings)
    {
      write_string_attribute(grp, s.name, s.text);
      hid_t attr = H5Aopen_name(grp, s.name);
      hid_t type = H5Aget_type(attr);
      // buf is zeroed so that the characters read end in a terminator for EXPECT_STREQ. The empty
      // Git_date checks that an empty string is stored and read back as empty.
      char buf[64] = {0};
      H5Aread(attr, type, buf);
      EXPECT_STREQ(buf, s.text) << s.name;
      H5Tclose(type);
      H5Aclose(attr);
    }

  my_H5Gclose(grp, "/Header");
}

TEST_F(Hdf5Util, OpenIfExistingIsQuietAndKeepsHandler)
{
  H5E_auto2_t before_func, after_func;
  void *before_data, *after_data;
  // The error-printing handler is recorded before the call, so the test can require that
  // my_H5Dopen_if_existing leaves it as it found it.
  H5Eget_auto2(H5E_DEFAULT, &before_func, &before_data);

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  hid_t d = my_H5Dopen_if_existing(file, "NoSuchDataset");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();

  // A missing dataset yields a negative handle, with nothing printed on stdout or stderr.
  EXPECT_LT(d, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
  H5Eget_auto2(H5E_DEFAULT, &after_func, &after_data);
  EXPECT_EQ(before_func, after_func);
  EXPECT_EQ(before_data, after_data);
}

TEST_F(Hdf5Util, WrapperFailuresNameOperationAndObject)
{
  // Threadsafe death tests run each fatal statement in a freshly started child process, which
  // reruns this test up to that statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hid_t grp = my_H5Gcreate(file, "/G", 0);
  int three[3] = {1, 2, 3};
  write_vector_attribute(grp, "V", three, H5T_NATIVE_INT, 3);
  H5Fflush(file, H5F_SCOPE_GLOBAL);
  std::string missing = dir + "/missing.hdf5";
  std::string nodir = dir + "/nodir/x.hdf5";

  // The second argument is a regular expression, hence the escaped parentheses. The messages name
  // the wrapper, the HDF5 error and the object.
  EXPECT_FATAL(my_H5Fopen(missing.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT),
               "function my_H5Fopen\\(\\).*Error detected in HDF5: unable to open file .*missing.hdf5");
  EXPECT_FATAL(my_H5Fcreate(nodir.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT),
               "Error detected in HDF5: unable to create file .*nodir/x.hdf5");
  EXPECT_FATAL(my_H5Gopen(file, "/NoGroup"), "function my_H5Gopen\\(\\).*unable to open group /NoGroup");
  EXPECT_FATAL(my_H5Gcreate(file, "/G", 0), "unable to create group /G");
  EXPECT_FATAL(my_H5Dopen(file, "NoSet"), "unable to open dataset NoSet");
  EXPECT_FATAL(my_H5Aopen_name(grp, "NoAttr"), "unable to open attribute NoAttr");
  EXPECT_FATAL(my_H5Dclose(-1, "Coordinates"), "unable to close dataset Coordinates");
  EXPECT_FATAL(my_H5Fclose(-1, "snap.hdf5"), "unable to close file snap.hdf5");
  // H5S_SCALAR makes the message speak of "a scalar dataspace".
  EXPECT_FATAL(my_H5Sclose(-1, H5S_SCALAR), "unable to close a scalar dataspace");
  EXPECT_FATAL(my_H5Tget_size(-1), "unable to determine the size of the given datatype");
  // The attribute holds three ints, so asking for four is fatal, and the message gives both sizes.
  EXPECT_FATAL(
      {
        int v[4];
        read_vector_attribute(grp, "V", v, H5T_NATIVE_INT, 4);
      },
      "function my_H5Aread\\(\\).*mismatch in size for attribute V, expected size = 4, actual attribute size = 3");
  // A string type of size 0 is refused by my_H5Tset_size.
  EXPECT_FATAL(
      {
        hid_t t = my_H5Tcopy(H5T_C_S1);
        my_H5Tset_size(t, 0);
      },
      "could not properly set the size of the given datatype");

  my_H5Gclose(grp, "/G");
}
}  // namespace
