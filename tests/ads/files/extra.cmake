# The tool's test runs the built qeb-ads.
add_dependencies(ads_files_test qeb-ads)
