import { createApp } from 'vue';
import { createPinia } from 'pinia';
import {
  setClientPlatform,
  setDeviceIdProvider,
  setFixedProvider,
  setNetworkMonitor,
  setSecureStorage,
  setVpnBridge,
} from '@tessaline/core';
import App from './App.vue';
import { createAppRouter } from './router';
import { invoke, installDragRegions } from './host';
import { desktopSecureStorage } from './seams/secureStorage';
import { desktopNetworkMonitor } from './seams/networkMonitor';
import { desktopVpnBridge } from './seams/vpnBridge';
import './styles/index.css';

setSecureStorage(desktopSecureStorage);
setFixedProvider(__PANEL_ORIGIN__);
setNetworkMonitor(desktopNetworkMonitor);
setClientPlatform('windows');
setDeviceIdProvider(() => invoke<string>('install_id'));
setVpnBridge(desktopVpnBridge);

installDragRegions();

const app = createApp(App);
app.use(createPinia());
app.use(createAppRouter());
app.mount('#app');
