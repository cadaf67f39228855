# The tool's test runs the built qeb-ads.
add_dependencies(ads_store_test qeb-ads)
