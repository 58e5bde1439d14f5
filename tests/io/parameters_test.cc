// Parameter registry, file reader, value checks, units and cosmological factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "data/allvars.h"
#include "support/fatal.h"
#include "support/scratch_dir.h"

namespace
{
// Created on first use and shared by all tests in the process. Files written here overwrite those
// of earlier tests.
std::string tmpdir()
{
  static std::string dir;
  if(dir.empty())
    dir = vortan_test::make_scratch_dir("vortan_params_");
  return dir;
}

std::string slurp(const std::string &path)
{
  // A file that cannot be opened gives an empty string.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string write_file(const std::string &name, const std::string &text)
{
  std::string path = tmpdir() + "/" + name;
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before the path is returned.
  std::ofstream(path) << text;
  return path;
}

// Text of the example parameter file whose path is given by VORTAN_EXAMPLE_PARAM.
std::string example_text() { return slurp(VORTAN_EXAMPLE_PARAM); }

// Replaces the value of one tag in a parameter text (first occurrence).
std::string with_value(std::string text, const std::string &tag, const std::string &value)
{
  // The tag must follow a newline and be followed by a blank. A tag on the first line is therefore
  // not found, and "Omega0" does not match a longer tag that starts with it. pos + 1 keeps that
  // newline. Example: "\nTimeMax 10\n" with value "3.0" becomes "\nTimeMax 3.0\n".
  size_t pos = text.find("\n" + tag + " ");
  EXPECT_NE(pos, std::string::npos) << tag;
  size_t end = text.find('\n', pos + 1);
  return text.substr(0, pos + 1) + tag + " " + value + text.substr(end);
}

std::string without_tag(std::string text, const std::string &tag)
{
  // Cuts from the newline before the tag to just before the newline after it, so the whole line
  // goes and one newline joins its neighbours.
  size_t pos = text.find("\n" + tag + " ");
  size_t end = text.find('\n', pos + 1);
  return text.substr(0, pos) + text.substr(end);
}

struct reader_result
{
  int error;
  std::string out;
};

// Reads a parameter text into a fresh run record, capturing what it prints.
reader_result read_text(global_data_all_processes &rec, const std::string &text, const std::string &name = "param.txt")
{
  // Every call rewrites the same file unless another name is given, so the "-usedvalues" report
  // beside it belongs to the last read.
  std::string path = write_file(name, text);
  // Parameters must be registered on the record before its file is read.
  rec.register_parameters();
  testing::internal::CaptureStdout();
  int err = rec.read_parameter_file(path.c_str());
  return {err, testing::internal::GetCapturedStdout()};
}
}  // namespace

// A trailing comment, a blank line, a line of a single word and words after a value are all
// accepted. The example sets 61 parameters.
TEST(ParameterReader, ExampleFileReadsAndReportsInFileOrder)
{
  auto rec = std::make_unique<global_data_all_processes>();
  std::string text = example_text() + "\n# trailing comment\n\nExtraWordsAreFine\n";
  auto r           = read_text(*rec, with_value(text, "TimeMax", "3.0  trailing words after the value"));
  ASSERT_EQ(r.error, 0) << r.out;
  EXPECT_EQ(rec->NParameters, 61);
  EXPECT_DOUBLE_EQ(rec->TimeMax, 3.0);
  EXPECT_EQ(rec->DesNumNgb, 64);
  EXPECT_STREQ(rec->SnapshotFileBase, "snap");
  EXPECT_EQ(rec->SofteningClassOfPartType[1], 1);
  EXPECT_DOUBLE_EQ(rec->SofteningComoving[1], 0.02);

  // The "-usedvalues" report lists tags in file order, "%-50s" then the value.
  std::string used = slurp(tmpdir() + "/param.txt-usedvalues");
  char expect[200];
  // Tags are padded to 50 columns. Numbers are printed with %g, so 1.0e8 appears as "1e+08".
  snprintf(expect, sizeof expect, "%-50s%s\n%-50s%s\n", "InitCondFile", "ics/gas_collapse", "OutputDir", "output");
  EXPECT_EQ(used.substr(0, strlen(expect)), expect);
  snprintf(expect, sizeof expect, "%-50s%g\n", "TempSupernova", 1.0e8);
  EXPECT_NE(used.find(expect), std::string::npos);
  // One line per parameter, so 61 in all.
  EXPECT_EQ(std::count(used.begin(), used.end(), '\n'), 61);
  EXPECT_LT(used.find("OutputListOn"), used.find("ComovingIntegrationOn"));
  // The blank after Omega0 keeps longer tags that begin with it from matching.
  EXPECT_LT(used.find("ComovingIntegrationOn"), used.find("Omega0 "));  // file order, not registry order

  // The same report is echoed, indented by eight blanks.
  EXPECT_NE(r.out.find("        " + std::string(expect)), std::string::npos);

  std::string outdir = tmpdir() + "/out/";
  // The report is written again, into a directory the test has not created, and its content must
  // equal the one written beside the parameter file.
  rec->write_used_parameters(outdir.c_str(), "parameters-usedvalues");
  EXPECT_EQ(slurp(outdir + "parameters-usedvalues"), used);
}

TEST(ParameterReader, ErrorsAreReportedAndFailTheRead)
{
  // The example's newline count plus one is the number of the appended line, which the message
  // must name.
  const std::string ex = example_text();
  // the overlong line is the one after the example's last
  const std::string overlong = "line " + std::to_string(std::count(ex.begin(), ex.end(), '\n') + 1) + " is longer than 449 characters";
  // 3000000000 exceeds an int, 6.5 is not an integer, 1e999 overflows a double, and 300 characters
  // exceed the string field. The overlong line is a comment line of 602 characters, and it still
  // fails the read.
  struct bad_case
  {
    const char *what;
    std::string text;
    std::string message;
  } cases[] = {
      {"unknown tag", ex + "NoSuchTag 1\n", "Tag 'NoSuchTag' not allowed"},
      {"repeated tag", ex + "DesNumNgb 32\n", "Tag 'DesNumNgb' multiply defined."},
      {"missing tag", without_tag(ex, "CourantFac"), "I miss a value for tag 'CourantFac'"},
      {"tag without value", without_tag(ex, "CourantFac") + "CourantFac\n", "I miss a value for tag 'CourantFac'"},
      {"trailing junk in a number", with_value(ex, "ErrTolTheta", "1e-3x"), "Tag 'ErrTolTheta' has value '1e-3x'"},
      {"word for a number", with_value(ex, "TimeMax", "abc"), "Tag 'TimeMax' has value 'abc'"},
      {"integer out of range", with_value(ex, "DesNumNgb", "3000000000"), "Tag 'DesNumNgb' has value '3000000000'"},
      {"fraction for an integer", with_value(ex, "DesNumNgb", "6.5"), "Tag 'DesNumNgb' has value '6.5'"},
      {"string too long", with_value(ex, "TreecoolFile", std::string(300, 'x')), "Tag 'TreecoolFile' has a value of 300 characters"},
      {"overlong line", ex + "% " + std::string(600, 'c') + "\n", overlong},
      {"number too large", with_value(ex, "TimeMax", "1e999"), "Tag 'TimeMax' has value '1e999'"},
  };
  // Each case reads into a fresh record. The read must fail and print a message naming the tag or
  // the line.
  for(const auto &c : cases)
    {
      auto rec = std::make_unique<global_data_all_processes>();
      auto r   = read_text(*rec, c.text);
      EXPECT_NE(r.error, 0) << c.what;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
    }
}

TEST(ParameterReader, TinyValuesAreNotErrors)
{
  auto rec = std::make_unique<global_data_all_processes>();
  // 1e-320 is subnormal in double. Unlike the overflowing 1e999 it is accepted, and it stays
  // positive.
  auto r   = read_text(*rec, with_value(example_text(), "MinEgySpec", "1e-320"));
  ASSERT_EQ(r.error, 0) << r.out;
  EXPECT_GT(rec->MinEgySpec, 0.0);
}

TEST(ParameterReader, RepeatedTagKeepsFirstValue)
{
  auto rec = std::make_unique<global_data_all_processes>();
  // The repeated tag fails the read, yet the first value, 64, is the one kept.
  auto r   = read_text(*rec, example_text() + "DesNumNgb 32\n");
  EXPECT_NE(r.error, 0);
  EXPECT_EQ(rec->DesNumNgb, 64);
}

TEST(ParameterReader, MissingFileReportsEveryTag)
{
  auto rec = std::make_unique<global_data_all_processes>();
  rec->register_parameters();
  testing::internal::CaptureStdout();
  // Without a file nothing is set, so besides the not-found message each registered tag is
  // reported missing, for example MaxSfrTimescale.
  int err         = rec->read_parameter_file("/nonexistent/param.txt");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(err, 0);
  EXPECT_NE(out.find("Parameter file /nonexistent/param.txt not found."), std::string::npos);
  EXPECT_NE(out.find("I miss a value for tag 'MaxSfrTimescale'"), std::string::npos);
}

TEST(ParameterReader, OutputDirSubstitution)
{
  // The value OUTPUT_DIR stands for the environment variable of that name. The record and the
  // report both carry the substituted path.
  setenv("OUTPUT_DIR", "/scratch/run42", 1);
  auto rec = std::make_unique<global_data_all_processes>();
  auto r   = read_text(*rec, with_value(example_text(), "OutputDir", "OUTPUT_DIR"));
  ASSERT_EQ(r.error, 0) << r.out;
  EXPECT_STREQ(rec->OutputDir, "/scratch/run42");
  char expect[100];
  snprintf(expect, sizeof expect, "%-50s%s\n", "OutputDir", "/scratch/run42");
  EXPECT_NE(slurp(tmpdir() + "/param.txt-usedvalues").find(expect), std::string::npos);

  // A substitution that does not fit the field is refused, naming the tag.
  setenv("OUTPUT_DIR", std::string(600, 'd').c_str(), 1);
  // The 600-character substitution does not fit OutputDir, and it fails like an overlong value.
  auto rec2 = std::make_unique<global_data_all_processes>();
  auto r2   = read_text(*rec2, with_value(example_text(), "OutputDir", "OUTPUT_DIR"));
  EXPECT_NE(r2.error, 0);
  EXPECT_NE(r2.out.find("Tag 'OutputDir' has a value of 600 characters"), std::string::npos);
  // Unset so that later tests see no OUTPUT_DIR.
  unsetenv("OUTPUT_DIR");
}

TEST(ParameterReaderDeathTest, OutputDirWithoutEnvironmentIsFatal)
{
  unsetenv("OUTPUT_DIR");
  auto rec         = std::make_unique<global_data_all_processes>();
  std::string path = write_file("envless.txt", with_value(example_text(), "OutputDir", "OUTPUT_DIR"));
  rec->register_parameters();
  // With the variable unset, the substitution is fatal rather than a read error.
  EXPECT_FATAL(rec->read_parameter_file(path.c_str()), "no environment variable OUTPUT_DIR found");
}

TEST(ParameterReaderDeathTest, RegistryLimits)
{
  auto rec = std::make_unique<global_data_all_processes>();
  int x;
  // A 50-character tag is refused as too long.
  EXPECT_FATAL(rec->add_param(std::string(50, 't').c_str(), &x, PARAM_INT, 0), "too long");
  // Registering MAX_PARAMETERS + 1 tags is fatal, and the message gives the limit, 300.
  EXPECT_FATAL(
      for(int i = 0; i <= MAX_PARAMETERS; i++) rec->add_param("T", &x, PARAM_INT, 0), "exceeded MAX_PARAMETERS=300");
}

TEST(ParameterChecks, BadValuesNameTheParameter)
{
  const std::string ex = example_text();
  // Turning on comoving integration fails because the example's TimeBegin is 0. A TimeMax of 0
  // fails because it is not above that TimeBegin.
  struct bad_case
  {
    const char *tag, *value, *message;
  } cases[] = {
      {"NumFilesPerSnapshot", "0", "NumFilesPerSnapshot=0"},
      {"MaxFilesWithConcurrentIO", "-1", "MaxFilesWithConcurrentIO=-1"},
      {"TimeMax", "0", "TimeMax=0 must be larger than TimeBegin=0"},
      {"MaxSizeTimestep", "0", "MaxSizeTimestep=0"},
      {"MinSizeTimestep", "-1", "MinSizeTimestep=-1"},
      {"MaxMemSize", "0", "MaxMemSize=0"},
      {"UnitLength_in_cm", "-1", "UnitLength_in_cm=-1"},
      {"UnitMass_in_g", "0", "UnitMass_in_g=0"},
      {"UnitVelocity_in_cm_per_s", "-5", "UnitVelocity_in_cm_per_s=-5"},
      {"ErrTolTheta", "0", "ErrTolTheta=0"},
      {"TypeOfOpeningCriterion", "2", "TypeOfOpeningCriterion=2"},
      {"ICFormat", "4", "ICFormat = 4"},
      {"DesNumNgb", "0", "DesNumNgb=0"},
      // a particle alone in its kernel already counts 32/3 neighbours
      {"DesNumNgb", "10", "DesNumNgb=10 is below 10.6667, the weight a particle has in its own kernel"},
      {"CourantFac", "0", "CourantFac=0"},
      {"ComovingIntegrationOn", "1", "TimeBegin=0 must be positive in a comoving run"},
      {"OutputListOn", "2", "OutputListOn=2 must be 0 or 1"},
      {"TimeLimitCPU", "-1", "TimeLimitCPU=-1"},
      {"CpuTimeBetRestartFile", "-5", "CpuTimeBetRestartFile=-5"},
  };
  for(const auto &c : cases)
    {
      auto rec = std::make_unique<global_data_all_processes>();
      auto r   = read_text(*rec, with_value(ex, c.tag, c.value));
      ASSERT_EQ(r.error, 0) << c.tag << r.out;
      testing::internal::CaptureStdout();
      // Each bad value still reads without error. validate_values prints a message naming the tag
      // and value, and it returns how many checks failed.
      int nbad        = rec->validate_values();
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_GT(nbad, 0) << c.tag;
      EXPECT_NE(out.find(c.message), std::string::npos) << c.tag << ": " << out;
    }

  // 64 and 11 must pass, since 11 lies just above the bound of 32/3.
  for(const char *desnumngb : {"64", "11"})
    {
      auto good = std::make_unique<global_data_all_processes>();
      ASSERT_EQ(read_text(*good, with_value(ex, "DesNumNgb", desnumngb)).error, 0);
      testing::internal::CaptureStdout();
      EXPECT_EQ(good->validate_values(), 0) << desnumngb;
      testing::internal::GetCapturedStdout();
    }
}

TEST(ParameterChecks, OutputDirGetsOneTrailingSlashWithinItsArray)
{
  auto rec = std::make_unique<global_data_all_processes>();
  strcpy(rec->OutputDir, "out");
  // The first call appends the slash, and the second sees it and changes nothing; both return
  // true.
  EXPECT_TRUE(rec->terminate_outputdir());
  EXPECT_TRUE(rec->terminate_outputdir());
  EXPECT_STREQ(rec->OutputDir, "out/");

  // An array already full to its last byte has no room for the slash, so the call returns false
  // and the string keeps its length.
  memset(rec->OutputDir, 'x', sizeof(rec->OutputDir) - 1);
  rec->OutputDir[sizeof(rec->OutputDir) - 1] = 0;
  EXPECT_FALSE(rec->terminate_outputdir());
  EXPECT_EQ(strlen(rec->OutputDir), sizeof(rec->OutputDir) - 1);
}

TEST(ParameterChecks, CorrectionsAndFatalChecks)
{
  auto rec = std::make_unique<global_data_all_processes>();
  ASSERT_EQ(read_text(*rec, example_text()).error, 0);
  // With four tasks, a MaxFilesWithConcurrentIO of 0 becomes the task count, and eight files per
  // snapshot are cut to four, with a notice for each.
  rec->NTask                    = 4;
  rec->MaxFilesWithConcurrentIO = 0;
  rec->NumFilesPerSnapshot      = 8;
  testing::internal::CaptureStdout();
  rec->some_parameter_checks();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec->MaxFilesWithConcurrentIO, 4);
  EXPECT_EQ(rec->NumFilesPerSnapshot, 4);
  EXPECT_EQ(out.find("has been reduced"), std::string::npos);
  EXPECT_NE(out.find("NOTICE: MaxFilesWithConcurrentIO has been set to be equal to the number of processors"), std::string::npos);
  EXPECT_NE(out.find("reducing this to NumFilesPerSnapshot=4"), std::string::npos);

  // Class 2 is out of range when NSOFTCLASSES is 2, while the classes 0 and 1 pass.
  rec->SofteningClassOfPartType[3] = 2;
  EXPECT_FATAL(rec->some_parameter_checks(), "SofteningClassOfPartType3  invalid \\(NSOFTCLASSES=2\\)");
  rec->SofteningClassOfPartType[3] = 0;
  // SnapFormat 0 is checked only after the softening classes pass, so class 3 is reset first.
  rec->SnapFormat                  = 0;
  EXPECT_FATAL(rec->some_parameter_checks(), "Unsupported File-Format: SnapFormat = 0");
}

TEST(OutputList, EntriesFlagsAndLimit)
{
  auto rec = std::make_unique<global_data_all_processes>();
  // "0.5" without a flag gets flag 1 and "0.6 0" gets flag 0. "word 3" and the blank line are not
  // entries, and "  0.7   1  " is read despite its spaces, so there are three entries.
  std::string path = write_file("outputs.txt", "0.5\n0.6 0\nword 3\n\n  0.7   1  \n");
  testing::internal::CaptureStdout();
  rec->read_outputlist(path.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rec->OutputListLength, 3);
  EXPECT_DOUBLE_EQ(rec->OutputListTimes[1], 0.6);
  EXPECT_EQ(rec->OutputListFlag[0], 1);
  EXPECT_EQ(rec->OutputListFlag[1], 0);
  EXPECT_EQ(rec->OutputListFlag[2], 1);
  EXPECT_NE(out.find("found 3 times in output-list."), std::string::npos);

  std::string full;
  // Exactly MAXLEN_OUTPUTLIST entries are allowed. to_string prints six decimals, for example
  // "0.001000".
  for(int i = 0; i < MAXLEN_OUTPUTLIST; i++)
    full += std::to_string(0.001 * (i + 1)) + "\n";
  path = write_file("outputs_full.txt", full);
  testing::internal::CaptureStdout();
  rec->read_outputlist(path.c_str());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec->OutputListLength, MAXLEN_OUTPUTLIST);

  // One entry more is fatal.
  path = write_file("outputs_over.txt", full + "2.0\n");
  EXPECT_FATAL(rec->read_outputlist(path.c_str()), "too many entries in output-list");
  EXPECT_FATAL(rec->read_outputlist("/nonexistent"), "can't read output list in file '/nonexistent'");
  // a FIFO would wait for a writer, a directory read as an empty list
  std::string fifo = tmpdir() + "/outputs_fifo";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for(const std::string &path : {fifo, tmpdir()})
    EXPECT_FATAL(rec->read_outputlist(path.c_str()),
                 "can't read output list in file '" + path + "' \\(OutputListFilename\\): it is not a regular file");
}

TEST(Units, DerivedConstantsAndHubbleCheck)
{
  auto rec                      = std::make_unique<global_data_all_processes>();
  // With length L, mass M and velocity V, the time unit is L/V = 3.085678e16 s, the energy unit is
  // M V^2 = 1.989e53 and the density unit is M/L^3. With GravityConstantInternal 0, G is converted
  // into these units, which gives about 43018.7.
  rec->UnitLength_in_cm         = 3.085678e21;
  rec->UnitMass_in_g            = 1.989e43;
  rec->UnitVelocity_in_cm_per_s = 1e5;
  rec->GravityConstantInternal  = 0;
  rec->derive_units();
  EXPECT_NEAR(rec->G, 43018.7, 0.05);
  EXPECT_NEAR(rec->UnitTime_in_s, 3.085678e16, 1e9);
  // 3.085678e16 s divided by about 3.156e13 s per megayear is about 977.79.
  EXPECT_NEAR(rec->UnitTime_in_Megayears, 977.79, 0.01);
  EXPECT_NEAR(rec->UnitDensity_in_cgs, 1.989e43 / pow(3.085678e21, 3), 1e-30);
  EXPECT_NEAR(rec->UnitEnergy_in_cgs / 1.989e53, 1.0, 1e-12);

  // A nonzero GravityConstantInternal is taken as G unchanged.
  rec->GravityConstantInternal = 1.0;
  rec->derive_units();
  EXPECT_EQ(rec->G, 1.0);

  // Comoving: Hubble must match the unit of time (h units: 0.1 in these units).
  rec->ComovingIntegrationOn = 1;
  // With HubbleParam 0.7, a Hubble of 0.1 is accepted and 0.12 is fatal. With HubbleParam 1 the
  // check is looser: 0.07 passes as being in the ballpark, while 0.3 does not.
  rec->HubbleParam           = 0.7;
  rec->Hubble                = 0.1;
  rec->derive_units();
  rec->Hubble = 0.12;
  EXPECT_FATAL(rec->derive_units(), "we would expect All.Hubble=0.1\\. We better stop");
  rec->HubbleParam = 1;
  rec->Hubble      = 0.07;
  rec->derive_units();
  rec->Hubble = 0.3;
  EXPECT_FATAL(rec->derive_units(), "somewhere in the ballpark of");
}

TEST(CosmoFactors, ComovingAndNewtonian)
{
  auto rec                   = std::make_unique<global_data_all_processes>();
  rec->Hubble                = 0.1;
  rec->Omega0                = 0.3;
  rec->OmegaLambda           = 0.7;
  // Without comoving integration every scale factor is 1, and H and the redshift are 0, whatever
  // the time.
  rec->ComovingIntegrationOn = 0;
  for(double t : {0.0, 0.5, 7.0})
    {
      rec->set_current_time(t);
      EXPECT_EQ(rec->Time, t);
      for(double f : {rec->cf_atime, rec->cf_atime2, rec->cf_ainv, rec->cf_a2inv, rec->cf_a3inv, rec->cf_afac1, rec->cf_afac2, rec->cf_afac3,
                      rec->cf_hubble_a, rec->cf_atime_hubble_a, rec->cf_atime2_hubble_a})
        EXPECT_EQ(f, 1.0);
      EXPECT_EQ(rec->cf_H, 0.0);
      EXPECT_EQ(rec->cf_redshift, 0.0);
    }

  rec->ComovingIntegrationOn = 1;
  rec->set_current_time(0.5);
  // At a = 0.5, H = H0 sqrt(Omega0/a^3 + OmegaLambda) = 0.1 sqrt(2.4 + 0.7). The other factors are
  // a^2 H, the redshift 1/a - 1 = 1, a^2 = 0.25, 1/a^3 = 8 and 1/a = 2.
  double H = 0.1 * sqrt(0.3 / 0.125 + 0.7);
  EXPECT_DOUBLE_EQ(rec->hubble_function(0.5), H);
  EXPECT_DOUBLE_EQ(rec->cf_H, H);
  EXPECT_DOUBLE_EQ(rec->cf_atime2_hubble_a, 0.25 * H);
  EXPECT_DOUBLE_EQ(rec->cf_redshift, 1.0);
  EXPECT_DOUBLE_EQ(rec->cf_afac1, 0.25);
  EXPECT_DOUBLE_EQ(rec->cf_afac2, 8.0);
  EXPECT_DOUBLE_EQ(rec->cf_afac3, 2.0);
  EXPECT_DOUBLE_EQ(rec->cf_a3inv, 8.0);
}
